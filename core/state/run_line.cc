/*
 * Turns a run record into one line of JSON and back. Reading tries a single forward pass over the
 * text first, which fills the record without building a tree; if that pass declines, the line is
 * parsed again from its start by the tree reader, whose error text the caller sees. Both readers
 * find fields by a key's position in one table, and the writer emits keys in that same order,
 * which keeps the key search short. A change to the record's keys therefore touches the tables,
 * the writer, both readers and the index switches together.
 */
#include "core/state/run_line.h"

#include <array>
#include <bitset>
#include <cstring>
#include <limits>

#include "proto/json/record.h"
#include "proto/json_writer.h"

namespace merovane::core::incident {

namespace {

namespace json = proto::json;
using json::Need;
using proto::jobs::Note;

// Doubles as the "no such key" answer of key_index, being one past the last valid index.
constexpr std::size_t kRunKeyCount = 26;
// The position of a key here is its index in kRunFields, kRunRequired, put_number, put_text and
// the calls in read_run_tree. Inserting a key in the middle shifts all of those; the order also
// matches run_line, on which the search hint relies.
constexpr std::array<std::string_view, kRunKeyCount> kRunKeys = {
    "schema",   "ts",        "job_id",   "repo",      "project", "branch",   "argv0",
    "goal",     "detail",    "connect_ms", "sync_ms", "queue_ms", "worker",  "wall_ms",
    "exit",     "tree",      "receipt",  "child_ms",  "out_bytes", "err_bytes", "notes",
    "reason",   "refused_by", "placed_by", "admits",  "admit_ms"};

// The fields by key index, as the direct scan reads them.
enum class RunField : std::uint8_t {
  kU32, kU64, kOptU64, kU8, kText, kOptText, kReceipt, kNotes, kTextList
};
// Must stay parallel to kRunKeys. kU8 is used for "exit", which is optional, so value() accepts
// null for it although its name lacks the Opt of the others.
constexpr std::array<RunField, kRunKeyCount> kRunFields = {
    RunField::kU32,     RunField::kU64,      RunField::kText,    RunField::kOptText,
    RunField::kOptText, RunField::kOptText,  RunField::kText,    RunField::kOptText,
    RunField::kOptText, RunField::kOptU64,   RunField::kOptU64,  RunField::kOptU64,
    RunField::kText,    RunField::kU64,      RunField::kU8,      RunField::kOptText,
    RunField::kReceipt, RunField::kOptU64,   RunField::kOptU64,  RunField::kOptU64,
    RunField::kNotes,   RunField::kOptText,  RunField::kOptText, RunField::kOptText,
    RunField::kTextList, RunField::kOptU64};
// The keys a line without them is refused for.
constexpr std::array<std::size_t, 7> kRunRequired = {0, 1, 2, 6, 12, 13, 16};

// An absent list gives no notes. A list that cannot be read hands its error to the reader, so the
// empty result returned here is discarded by the ok() check at the end of read_run_tree.
std::vector<Note> read_notes(json::RecordReader& r, std::size_t index) {
  const json::Value* v = r.get(index);
  if (!r.ok() || v == nullptr) return {};
  auto notes = proto::jobs::notes_from_json(*v);
  if (!notes) {
    r.fail(std::move(notes.error()));
    return {};
  }
  return std::move(*notes);
}

// The bytes a string holds as they are: printable ASCII other than the quotation mark and the
// backslash.
constexpr std::array<bool, 256> kPlainJsonByte = [] {
  // Bytes from 0x80 up stay false, so UTF-8 sequences leave the fast loops and get checked.
  // Lookups cast to unsigned char first, since a negative char would index before the array.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The direct scan. Every method returns false when the line is not one it is sure of; the caller
// then leaves the line to the general reader, which takes it or says why not. So nothing here
// reports an error, and anything rare may be declined rather than handled.
class RunLineScan {
 public:
  // Keeps pointers into the line, which must outlive the scan. A scan serves one line: neither the
  // position nor seen_ is ever reset.
  explicit RunLineScan(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  // On false, rec may already hold some fields of the line, so callers must drop it rather than go
  // on with it.
  bool read(RunRecord& rec) {
    skip_space_fast();
    if (!take('{')) return false;
    skip_space_fast();
    if (p_ < end_ && *p_ == '}') return false;  // nothing of what is required
    std::size_t hint = 0;
    for (;;) {
      std::string_view key;
      if (!plain_key(key)) return false;
      skip_space_fast();
      if (!take(':')) return false;
      skip_space_fast();
      const std::size_t index = key_index(key, hint);
      // An unknown key is legal and a repeated one is an error, but both are declined alike here;
      // the general reader tells them apart.
      if (index == kRunKeyCount || seen_.test(index)) return false;
      seen_.set(index);
      // May become 26 after "admit_ms"; key_index wraps it round to 0.
      hint = index + 1;
      if (!value(index, rec)) return false;
      skip_space_fast();
      // A comma must be followed by another key: for a trailing comma as in {"ts":1,} the next
      // plain_key meets the brace and declines.
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        skip_space_fast();
        continue;
      }
      if (!take('}')) return false;
      break;
    }
    skip_space_fast();
    // Anything but white space after the closing brace declines the line, so two objects run
    // together are not read as the first one.
    if (p_ != end_) return false;
    for (std::size_t index : kRunRequired) {
      if (!seen_.test(index)) return false;
    }
    return true;
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (p_ < end_ && space(*p_)) [[unlikely]] ++p_;
  }
  // Written lines have no spaces: the common case costs one look.
  void skip_space_fast() {
    // The test lets through control bytes that are not JSON white space too; skip_space leaves
    // those in place and the next take() refuses them.
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') skip_space();
  }
  // Leaves the position alone on a mismatch, so a caller can try another character, as text_list
  // does with ']' and ','.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A value ends at a separator, the end of the object or of the line.
  bool at_value_end() const {
    // Checked after a value so that text stuck to it, as in 12x or "a"b, declines the line instead
    // of being split in two.
    return p_ == end_ || *p_ == ',' || *p_ == '}' || *p_ == ']' || space(*p_);
  }
  bool null_literal() {
    if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return at_value_end();
  }
  // Only peeks, to let value() choose its path. Text such as nullx passes here and is then refused
  // by null_literal.
  bool at_null() const { return end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0; }

  // Keys are taken only as plain ASCII without escapes; any other key is declined.
  bool plain_key(std::string_view& key) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_ && kPlainJsonByte[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    // The key is a view into the line, not a copy; it can be one because keys with escapes never
    // get this far.
    key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // Lines are written in key order with keys left out, so the search starts after the key read
  // last.
  static std::size_t key_index(std::string_view key, std::size_t hint) {
    // After "argv0" (6) the hint is 7, so a following "worker" (12) is found on the sixth try.
    // Keys out of order still match, as the search wraps through the whole table. Comparing sizes
    // first also keeps key[0] from being read on an empty key.
    for (std::size_t n = 0; n < kRunKeyCount; ++n) {
      const std::size_t i = (hint + n) % kRunKeyCount;
      if (kRunKeys[i].size() == key.size() && kRunKeys[i][0] == key[0] && kRunKeys[i] == key) {
        return i;
      }
    }
    return kRunKeyCount;
  }

  // A number written as digits alone (no sign, fraction or exponent, no leading zero) that fits
  // `max`; anything else is declined, the general reader naming the fault.
  bool unsigned_number(std::uint64_t max, std::uint64_t& out) {
    const char* start = p_;
    std::uint64_t n = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Stops before a wrapped value can pass the range check: 18446744073709551616 gets to
      // 18446744073709551610 and overflows on adding the final 6.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, digit, &n)) return false;
      ++p_;
    }
    // Declines a missing number and forms such as 007, while a lone 0 is taken.
    if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    // The range check comes after the whole number is read: an exit of 256 fits n but not the max
    // of 255, so it is declined.
    if (!at_value_end() || n > max) return false;
    out = n;
    return true;
  }

  // The length of a well-formed UTF-8 sequence that starts at `s`, else 0.
  static std::size_t utf8_sequence(const unsigned char* s, const unsigned char* end) {
    // The bounds test comes before the byte is read, and the calls below are joined by &&, so a
    // sequence cut off by the end of the line never reads past it.
    const auto in = [&](std::size_t i, unsigned char lo, unsigned char hi) {
      return s + i < end && s[i] >= lo && s[i] <= hi;
    };
    const unsigned char c = s[0];
    // Starts at C2 because C0 and C1 could only encode ASCII in two bytes, which UTF-8 forbids.
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    // A second byte below A0 would be an overlong form of a character that fits in two bytes.
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    // A second byte of A0 or more would encode a surrogate, U+D800 to U+DFFF, which is not valid
    // in UTF-8.
    if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    // A second byte below 90 would be an overlong form of a character under U+10000.
    if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) {
      return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    // The second byte stops at 8F because U+10FFFF, the last code point, is F4 8F BF BF.
    if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // A string value, decoded: well-formed UTF-8 and the two-character escapes; a \u escape is
  // left to the general reader.
  bool string(std::string& out) {
    if (!take('"')) return false;
    // Marks the first byte not yet copied to out. Text is copied in stretches between escapes: for
    // a\nb the "a" is appended at the backslash, the newline is pushed, and "b" is appended at the
    // closing quote.
    const char* run = p_;
    out.clear();
    for (;;) {
      // Plain characters make up nearly every string: step over them in one tight loop.
      while (p_ < end_ && kPlainJsonByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      // JSON requires control characters inside a string to be escaped, so a raw one declines the
      // line.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                            reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      // A backslash as the last byte has no partner to read in p_[1].
      if (end_ - p_ < 2) return false;
      char decoded = 0;
      switch (p_[1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        default: return false;
      }
      out.push_back(decoded);
      p_ += 2;
      run = p_;
    }
    out.append(run, p_);
    ++p_;
    return at_value_end();
  }

  bool text_list(std::vector<std::string>& out) {
    if (!take('[')) return false;
    skip_space();
    // An empty list is still a value: the caller stores it, so [] stays distinct from an absent
    // list.
    if (take(']')) return at_value_end();
    for (;;) {
      std::string item;
      if (!string(item)) return false;
      out.push_back(std::move(item));
      skip_space();
      if (take(',')) {
        skip_space();
        continue;
      }
      if (!take(']')) return false;
      return at_value_end();
    }
  }

  // Expects the position on the first byte of the value. Text and lists are stored inside the
  // switch; numbers leave it with n set and share the put_number call at the end.
  bool value(std::size_t index, RunRecord& rec) {
    const RunField field = kRunFields[index];
    if (at_null()) {
      // Null is no value for a required field nor for notes: the general reader refuses it.
      if (field == RunField::kU32 || field == RunField::kU64 || field == RunField::kText ||
          field == RunField::kReceipt || field == RunField::kNotes) {
        return false;
      }
      return null_literal();  // the field stays absent
    }
    std::uint64_t n = 0;
    switch (field) {
      case RunField::kU32:
        // The limits given here and for kU8 are what make the narrowing casts in put_number
        // lossless.
        if (!unsigned_number(std::numeric_limits<std::uint32_t>::max(), n)) return false;
        break;
      case RunField::kU8:
        if (!unsigned_number(std::numeric_limits<std::uint8_t>::max(), n)) return false;
        break;
      case RunField::kU64:
      case RunField::kOptU64:
        if (!unsigned_number(std::numeric_limits<std::uint64_t>::max(), n)) return false;
        break;
      case RunField::kText:
      case RunField::kOptText:
      case RunField::kReceipt: {
        std::string text;
        if (!string(text)) return false;
        return put_text(index, std::move(text), rec);
      }
      case RunField::kTextList: {
        std::vector<std::string> list;
        if (!text_list(list)) return false;
        rec.admits = std::move(list);
        return true;
      }
      // Even an empty array declines the line. Since run_line leaves out empty notes, written
      // lines without notes are not affected.
      case RunField::kNotes: return false;
    }
    put_number(index, n, rec);
    return true;
  }

  // A number key without a case here is dropped silently through the default, so a new one must be
  // added. A text key missing from put_text instead returns false and sends the line to the
  // general reader.
  static void put_number(std::size_t index, std::uint64_t n, RunRecord& rec) {
    switch (index) {
      case 0: rec.schema = static_cast<std::uint32_t>(n); break;
      case 1: rec.ts = n; break;
      case 9: rec.connect_ms = n; break;
      case 10: rec.sync_ms = n; break;
      case 11: rec.queue_ms = n; break;
      case 13: rec.wall_ms = n; break;
      case 14: rec.exit = static_cast<std::uint8_t>(n); break;
      case 17: rec.child_ms = n; break;
      case 18: rec.out_bytes = n; break;
      case 19: rec.err_bytes = n; break;
      case 25: rec.admit_ms = n; break;
      default: break;
    }
  }

  static bool put_text(std::size_t index, std::string text, RunRecord& rec) {
    switch (index) {
      case 2: rec.job_id = std::move(text); break;
      case 3: rec.repo = std::move(text); break;
      case 4: rec.project = std::move(text); break;
      case 5: rec.branch = std::move(text); break;
      case 6: rec.argv0 = std::move(text); break;
      case 7: rec.goal = std::move(text); break;
      case 8: rec.detail = std::move(text); break;
      case 12: rec.worker = std::move(text); break;
      case 15: rec.tree = std::move(text); break;
      case 16: rec.receipt = proto::jobs::Receipt::from_name(text); break;
      case 21: rec.reason = std::move(text); break;
      case 22: rec.refused_by = std::move(text); break;
      case 23: rec.placed_by = std::move(text); break;
      default: return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  // Serves both the check for repeated keys and the final check for required ones.
  std::bitset<kRunKeyCount> seen_;
};

}  // namespace

// The key order is relied on elsewhere: leading_ts in the ledger expects "schema" and then "ts" at
// the front, and the direct scan finds keys fastest in table order.
std::string run_line(const RunRecord& r) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("schema").value(r.schema);
  w.key("ts").value(r.ts);
  w.key("job_id").value(r.job_id);
  w.key("repo").value(r.repo);
  w.key("project").value(r.project);
  w.key("branch").value(r.branch);
  w.key("argv0").value(r.argv0);
  if (r.goal) w.key("goal").value(*r.goal);
  if (r.detail) w.key("detail").value(*r.detail);
  if (r.connect_ms) w.key("connect_ms").value(*r.connect_ms);
  if (r.sync_ms) w.key("sync_ms").value(*r.sync_ms);
  if (r.queue_ms) w.key("queue_ms").value(*r.queue_ms);
  w.key("worker").value(r.worker);
  w.key("wall_ms").value(r.wall_ms);
  w.key("exit").value(r.exit);
  w.key("tree").value(r.tree);
  w.key("receipt");
  proto::jobs::json_write(w, r.receipt);
  w.key("child_ms").value(r.child_ms);
  w.key("out_bytes").value(r.out_bytes);
  w.key("err_bytes").value(r.err_bytes);
  if (!r.notes.empty()) {
    w.key("notes").begin_array();
    for (const Note& note : r.notes) proto::msgpack::write_json(w, note);
    w.end_array();
  }
  w.key("reason").value(r.reason);
  if (r.refused_by) w.key("refused_by").value(*r.refused_by);
  if (r.placed_by) w.key("placed_by").value(*r.placed_by);
  // Tests presence, not size, so an empty list is written as [] and reads back as an empty list.
  if (r.admits) {
    w.key("admits").begin_array();
    for (const auto& admit : *r.admits) w.value(admit);
    w.end_array();
  }
  if (r.admit_ms) w.key("admit_ms").value(*r.admit_ms);
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

std::optional<RunRecord> read_run_direct(std::string_view line) {
  RunRecord rec;
  RunLineScan scan(line);
  if (!scan.read(rec)) return std::nullopt;
  return rec;
}

// Reads all fields and checks for failure once at the end, so a record with a bad field is built
// in part but never returned.
tl::expected<RunRecord, std::string> read_run_tree(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return tl::unexpected(value.error());
  json::RecordReader r(*value, kRunKeys, json::UnknownKeys::kSkip, "struct RunRecord");
  RunRecord rec;
  rec.schema = r.u32(0, Need::kRequired);
  rec.ts = r.u64(1, Need::kRequired);
  rec.job_id = r.text(2, Need::kRequired);
  rec.repo = r.opt_text(3);
  rec.project = r.opt_text(4);
  rec.branch = r.opt_text(5);
  rec.argv0 = r.text(6, Need::kRequired);
  rec.goal = r.opt_text(7);
  rec.detail = r.opt_text(8);
  rec.connect_ms = r.opt_u64(9);
  rec.sync_ms = r.opt_u64(10);
  rec.queue_ms = r.opt_u64(11);
  rec.worker = r.text(12, Need::kRequired);
  rec.wall_ms = r.u64(13, Need::kRequired);
  // The limit is applied before the cast; without it 256 would become exit 0.
  if (auto exit = r.opt_u64(14, UINT8_MAX)) rec.exit = static_cast<std::uint8_t>(*exit);
  rec.tree = r.opt_text(15);
  if (const json::Value* receipt = r.require(16)) {
    auto parsed = proto::jobs::receipt_from_json(*receipt);
    if (parsed) {
      rec.receipt = std::move(*parsed);
    } else {
      r.fail(std::move(parsed.error()));
    }
  }
  rec.child_ms = r.opt_u64(17);
  rec.out_bytes = r.opt_u64(18);
  rec.err_bytes = r.opt_u64(19);
  rec.notes = read_notes(r, 20);
  rec.reason = r.opt_text(21);
  rec.refused_by = r.opt_text(22);
  rec.placed_by = r.opt_text(23);
  rec.admits = r.opt_text_list(24);
  rec.admit_ms = r.opt_u64(25);
  if (!r.ok()) return tl::unexpected(r.error());
  return rec;
}

tl::expected<RunRecord, std::string> parse_run(std::string_view line) {
  // Filled in place: the record is moved once, not from one wrapper into another.
  tl::expected<RunRecord, std::string> rec(tl::in_place);
  RunLineScan scan(line);
  if (scan.read(*rec)) return rec;
  // Starts over with a fresh record, leaving behind whatever the scan had put into rec.
  return read_run_tree(line);
}

}  // namespace merovane::core::incident
