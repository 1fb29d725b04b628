#pragma once
// The undo of a change an edit makes in place, outside a transaction (transaction.hpp): it
// holds the value a slot had and puts it back when it leaves scope, unless the edit keeps the
// change. A failure and an exception (std::bad_alloc among them) undo the change alike.
//
//   Undo undo(payload, std::exchange(payload, edited));   // the slot holds the edited value
//   if (!check()) return error;                           // the slot gets its old value back
//   undo.keep();
#include <type_traits>
#include <utility>

namespace orvex::edit {

template <class T>
class Undo {
    static_assert(std::is_nothrow_move_assignable_v<T>, "putting the old value back must not throw");

public:
    Undo(T& slot, T before) noexcept(std::is_nothrow_move_constructible_v<T>) : slot_(slot), before_(std::move(before)) {}
    ~Undo() {
        if (!kept_) slot_ = std::move(before_);
    }
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;

    void keep() noexcept { kept_ = true; }
    // Puts the old value back now and hands over the value the slot held.
    T revert() noexcept {
        kept_ = true;
        return std::exchange(slot_, std::move(before_));
    }

private:
    T& slot_;
    T before_;
    bool kept_ = false;
};

}  // namespace orvex::edit
