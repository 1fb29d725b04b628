// Record edits when memory runs out. This file replaces the global operator new of the edit
// tests' program (failing_new.hpp). Each edit is run with every one of its allocations failing
// in turn: an edit that fails must leave the editor exactly as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "edit_fixtures.hpp"
#include "failing_new.hpp"
#include "mutation_fixtures.hpp"

namespace orvex::edit {
namespace {
namespace alloc_failure_cases {

using namespace test;
using semantic::FieldAddress;
using semantic::ValueStep;
using M = semantic::HandlerMutation;

// The keyword count follows its list: the after-set pass runs in a transaction.
std::shared_ptr<ScriptedHandler> keyword_counter() {
    return std::make_shared<ScriptedHandler>("h.count", [](const semantic::HandlerInvocation& inv) -> SemanticResult<semantic::HandlerOutput> {
        const auto* list = inv.value != nullptr ? inv.value->get_if<semantic::ArrayValue>() : nullptr;
        const std::uint64_t n = list != nullptr ? list->elements.size() : 0;
        return semantic::HandlerOutput(semantic::HandlerOutput::Mutations{{M{kKsiz, M::Assign{O::from_uint(n), 0}}}});
    });
}

// The address of occurrence `occurrence` of the field at `path`, with the steps appended.
FieldAddress address_of(const RecordEditor& editor, std::string_view path, std::vector<ValueStep> steps = {},
                        std::uint64_t occurrence = 0) {
    auto fields = editor.fields();
    if (!fields) throw std::runtime_error(fields.error().to_string());
    for (const semantic::Field& f : *fields)
        if (f.path.text() == path && f.occurrence == occurrence)
            return address_of_field(editor, *fields, f, std::move(steps));
    throw std::runtime_error("no field " + std::string(path));
}

// What an editor holds: its record, its value cache and its codec lists.
std::vector<std::string> state(const RecordEditor& e) {
    auto out = dump(e.record());
    for (auto& line : dump(e.value_cache())) out.push_back(line);
    for (const auto& list : e.codecs()) {
        std::string codecs = "codecs:";
        for (const auto& c : list) codecs += " " + c.path + "=" + std::to_string(int(c.encoding));
        out.push_back(codecs);
    }
    return out;
}

struct Edit {
    const char* name;
    // Takes what it needs from the editor (addresses) and gives the edit to run.
    std::function<std::function<SemanticResult<void>()>(RecordEditor&)> make;
};

// Edits of every kind: in place and in a transaction, by path and by address, with mutations
// of the after-set pass, and with a forced inline codec.
std::vector<Edit> edits() {
    using semantic::InlineEncoding;
    constexpr const char* kEdid = "TEST/0:Editor ID";
    constexpr const char* kNamePayload = "TEST/5:Name/payload";
    const auto member = [](std::uint64_t i, const char* path) { return ValueStep{ValueStep::Field{i, path}}; };
    const auto item = [](std::uint64_t i) { return ValueStep{ValueStep::Index{i}}; };
    return {
        {"set in place", [](RecordEditor& e) { return [&e] { return e.set(kEdid, 0, O::from_string("renamed")); }; }},
        {"set a struct in place",
         [](RecordEditor& e) {
             return [&e] { return e.set(kData, 0, st({O::from_uint(6), O::from_int(0), O::from_form_id(0x15), O::from_float(2.5)})); };
         }},
        {"set a counted list",
         [](RecordEditor& e) {
             return [&e] { return e.set(kKwda, 0, arr({O::from_form_id(1), O::from_form_id(2), O::from_form_id(3)})); };
         }},
        {"insert", [](RecordEditor& e) { return [&e] { return e.insert(kCtda, O::from_uint(12)); }; }},
        {"remove", [](RecordEditor& e) { return [&e] { return e.remove(kHead, 1); }; }},
        {"set a member by address",
         [member](RecordEditor& e) {
             return [&e, a = address_of(e, kData, {member(0, kA)})] { return e.set_at(a, O::from_uint(9)); };
         }},
        {"append by address",
         [](RecordEditor& e) { return [&e, a = address_of(e, kKwda)] { return e.insert_at(a, O::from_form_id(4)); }; }},
        {"remove an element by address",
         [item](RecordEditor& e) { return [&e, a = address_of(e, kKwda, {item(0)})] { return e.remove_at(a); }; }},
        {"force a codec with a new text",
         [](RecordEditor& e) {
             return [&e, a = address_of(e, kName)] {
                 return e.set_string_at_with_encoding(a, kNamePayload, InlineEncoding::Utf8, "\xC3\x89p\xC3\xA9" "e");
             };
         }},
        {"force a codec",
         [](RecordEditor& e) {
             return [&e, a = address_of(e, kName)] { return e.set_inline_encoding_at(a, kNamePayload, InlineEncoding::Windows1252); };
         }},
    };
}

TEST(EditorUnderAllocationFailure, AFailedEditChangesNothing) {
    auto ctx = context_with(kMutRecords, {built_in(std::string(kKwda) + "/payload", "def.after_set", "h.count")}, {keyword_counter()});
    auto subs = mut_subs();
    subs.push_back({"NAME", zstr("Sword")});
    const core::Record source = make_record(subs);

    // Without failures every edit succeeds; the record they make is the one expected at the end.
    auto plain = open_editor(ctx, source);
    for (const Edit& e : edits()) ASSERT_EQ(error_of(e.make(plain)()), "ok") << e.name;
    const auto expected = state(plain);

    auto editor = open_editor(ctx, source);
    for (const Edit& e : edits()) {
        const auto run = e.make(editor);
        const auto before = state(editor);
        long failures = 0;
        for (long n = 1;; ++n) {
            std::optional<SemanticResult<void>> result;
            // Whether the n-th allocation came, and failed.
            const bool failed = test::failing_new::with_failing_allocation(n, [&] {
                try {
                    result = run();
                } catch (const std::bad_alloc&) {
                }
            });
            if (!failed) {
                ASSERT_TRUE(result.has_value()) << e.name;
                ASSERT_EQ(error_of(*result), "ok") << e.name;
                break;
            }
            ++failures;
            ASSERT_FALSE(result && *result) << e.name << ": allocation " << n << " failed, yet the edit succeeded";
            ASSERT_EQ(state(editor), before) << e.name << ": allocation " << n << " failed and the editor changed";
        }
        EXPECT_GT(failures, 0) << e.name;
    }
    EXPECT_EQ(state(editor), expected);
}

}  // namespace alloc_failure_cases
}  // namespace
}  // namespace orvex::edit
