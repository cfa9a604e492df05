/*
 * Writes fleet snapshots and focus commands as JSON, and reads a command line back. A line is
 * parsed, turned into a MessagePack value tree, split from its tag and read by the shared struct
 * rules; the first step to fail ends the read with its text.
 */
#include "proto/ui.h"

#include "proto/msgpack/fields.h"
#include "proto/msgpack/from_json.h"

namespace merovane::proto::ui {

namespace {

constexpr std::string_view kCmdTags[] = {"focus"};
constexpr msgpack::FieldSpec kFocusFields[] = {{"on"}};
constexpr msgpack::StructShape kFocusShape{"struct variant UiCmd::Focus", kFocusFields};

}  // namespace

std::string_view log_name(FaultClass fault) {
  // Indexed by the enum's value, so the order must match `FaultClass`: `daemon` is 2 and gives
  // "Daemon".
  static constexpr std::string_view kNames[] = {"Ordinary", "Spoken", "Daemon", "Sshd", "Away"};
  return kNames[static_cast<std::size_t>(fault)];
}

// The keys are spelt out by hand, so a field added to `BasicRunView::fields` must be added here
// too.
void json_write(JsonWriter& w, const RunView& run) {
  w.begin_object();
  w.key("ts").value(run.ts);
  w.key("job_id").value(run.job_id);
  w.key("repo").value(run.repo);
  w.key("project").value(run.project);
  w.key("branch").value(run.branch);
  w.key("argv0").value(run.argv0);
  w.key("worker").value(run.worker);
  w.key("wall_ms").value(run.wall_ms);
  w.key("exit").value(run.exit);
  w.key("receipt");
  json_write(w, run.receipt);
  if (run.goal) w.key("goal").value(*run.goal);
  if (run.reason) w.key("reason").value(*run.reason);
  if (run.detail) w.key("detail").value(*run.detail);
  if (!run.notes.empty()) {
    w.key("notes");
    msgpack::write_json(w, run.notes);
  }
  w.end_object();
}

void json_write(JsonWriter& w, const UiFrame& frame) {
  w.begin_object();
  // The tag is not in the frame's field list, so it is written here, ahead of the listed fields in
  // the same object.
  w.key("t").value("snapshot");
  msgpack::write_json_fields(w, frame);
  w.end_object();
}

std::string frame_json(const UiFrame& frame) { return msgpack::to_json(frame); }

tl::expected<UiCmd, std::string> read_ui_cmd(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return tl::unexpected(parsed.error());
  // `parsed` must stay alive while the tree is used, since the tree's texts are views.
  msgpack::Value value = msgpack::from_json(*parsed);
  auto tagged = msgpack::split_tagged(value, kCmdTags, "internally tagged enum UiCmd",
                                      msgpack::IndexWidths::none);
  if (!tagged) return tl::unexpected(std::move(tagged.error().text));
  // With one tag in the table, a successful split means focus, the kind a fresh `UiCmd` already
  // has.
  UiCmd cmd;
  // The index is ignored because "on" is the shape's only field.
  auto read = [&](std::size_t, const msgpack::Value& on) { return msgpack::decode(on, cmd.on); };
  // {"t":"focus","on":true} takes the map reader, ["focus",true] the sequence reader.
  auto st = tagged->positional ? msgpack::read_struct_seq(tagged->rest, kFocusShape, read)
                               : msgpack::read_struct_map(tagged->rest, kFocusShape, read);
  if (!st) return tl::unexpected(std::move(st.error().text));
  return cmd;
}

std::string ui_cmd_json(const UiCmd& cmd) {
  JsonWriter w;
  w.begin_object().key("t").value("focus").key("on").value(cmd.on).end_object();
  return w.take();
}

}  // namespace merovane::proto::ui
