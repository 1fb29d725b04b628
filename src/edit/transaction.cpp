/*
 * Copies the open record's working record and value cache at begin and notes, for each copied
 * subrecord, the working-record index it came from. insert_subrecord and erase_subrecord change
 * the subrecord list and origins_ at the same index, so the two stay aligned. At commit that
 * alignment lets each recorded codec list follow its subrecord to its new index.
 */
#include "edit/transaction.hpp"

#include "edit/open_record.hpp"

namespace orvex::edit {

Transaction Transaction::begin(const OpenRecord& open) {
    Transaction tx;
    tx.record = open.record;
    tx.cache = open.cache;
    tx.origins_.reserve(open.record.subrecords.size());
    // At the start every subrecord is its own origin: copy index i came from working index i.
    for (std::size_t i = 0; i < open.record.subrecords.size(); ++i) tx.origins_.emplace_back(i);
    return tx;
}

void Transaction::insert_subrecord(std::size_t index, core::WritableSubRecord subrecord) {
    record.subrecords.insert(record.subrecords.begin() + static_cast<std::ptrdiff_t>(index), std::move(subrecord));
    origins_.insert(origins_.begin() + static_cast<std::ptrdiff_t>(index), std::nullopt);
}

void Transaction::erase_subrecord(std::size_t index) {
    record.subrecords.erase(record.subrecords.begin() + static_cast<std::ptrdiff_t>(index));
    origins_.erase(origins_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Transaction::commit(OpenRecord& open) && {
    semantic::CodecOverrides codecs(record.subrecords.size());
    for (std::size_t i = 0; i < origins_.size() && i < codecs.size(); ++i) {
        // Example: codecs recorded for 0, 1 and 2, then subrecord 1 erased, leaves origins {0, 2},
        // so the old codecs[2] moves to new index 1. An inserted subrecord (no origin) keeps the
        // empty list it was sized with.
        if (origins_[i] && *origins_[i] < open.codecs.size()) codecs[i] = std::move(open.codecs[*origins_[i]]);
    }
    open.record = std::move(record);
    open.cache = std::move(cache);
    open.codecs = std::move(codecs);
}

}  // namespace orvex::edit
