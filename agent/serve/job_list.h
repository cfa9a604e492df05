#pragma once
// The job list reply, made to fit one frame whatever the job table holds.

#include "proto/control/control.h"

namespace merovane::agent::serve {

/// What fit_job_list had to do.
struct ListCut {
  std::size_t texts_cut = 0;     ///< rows with a text cut to kListedTextBytes
  std::size_t rows_left_out = 0;  ///< rows dropped because the list still did not fit
};

/// Cuts every text of every row (job id, argv0, repo, air id, client, member) to
/// kListedTextBytes; when the list still does not encode as one frame, leaves rows out: queued
/// rows and finished jobs first (the oldest first), running jobs last. The rows kept stay in
/// their order. Logs at WARN when anything was cut.
ListCut fit_job_list(proto::control::JobListed& listed);

}  // namespace merovane::agent::serve
