#pragma once
// The two readers behind `parse_run` (run_ledger.h). A report reads every line of the ledger, so
// lines go first through a direct scan that fills the record as it walks the text; it declines
// whatever it does not take on with certainty (notes, keys outside the record, \u escapes, and
// every line that is not readable), and the general reader, over the parsed JSON tree, then
// decides with its own words.
//
// Whatever the direct scan returns is what the general reader returns for the same line; tests
// and a fuzz target hold the two to that.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/state/run_ledger.h"

namespace merovane::core::incident {

/// The record of a line the direct scan is sure of; none when it leaves the line to the general
/// reader.
std::optional<RunRecord> read_run_direct(std::string_view line);

/// The general reader: the line parsed as JSON, then read by the record rules.
tl::expected<RunRecord, std::string> read_run_tree(std::string_view line);

}  // namespace merovane::core::incident
