#pragma once
// The app's picture of one coordinator frame: the frame's records as the app holds them (see
// proto/ui.h for their fields and the rules by which one line becomes them), and the identity
// and equality the app's lists rely on.

#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/repo_load.h"
#include "proto/ui.h"

namespace merovane::menubar {

using proto::ui::FabricEntryView;
using proto::ui::NoteView;
using proto::ui::SwitchView;
using RepoLoadView = proto::repo::RepoLoad;
using WorkerView = proto::ui::BasicWorkerView<proto::ui::Received>;
using RunningView = proto::ui::BasicRunningView<proto::ui::Received>;
using RunView = proto::ui::BasicRunView<proto::ui::Received>;
using LatchView = proto::ui::BasicLatchView<proto::ui::Received>;
using UiSnapshot = proto::ui::BasicUiFrame<proto::ui::Received>;

/// The schema this app shows; frames of any other are refused by the socket client.
inline constexpr std::uint32_t kExpectedSchema = proto::ui::kSchema;

/// The identity each record offers to the app's lists: the worker's id, the fabric entry's
/// name, the running job's id, the latch's and the note's key; for a run the job id, "|", the
/// worker, "|" and ts in decimal (one job may run again on the same worker).
std::string list_id(const WorkerView& v);
std::string list_id(const FabricEntryView& v);
std::string list_id(const RunningView& v);
std::string list_id(const RunView& v);
std::string list_id(const LatchView& v);
std::string list_id(const NoteView& v);

/// Hashes that agree with equality: every field, in the record's order.
std::size_t hash_value(const FabricEntryView& v);
std::size_t hash_value(const RepoLoadView& v);
std::size_t hash_value(const WorkerView& v);

}  // namespace merovane::menubar
