/*
 * Checks the JSON text, the parsing and the handling on disk of two records in a job's directory,
 * meta.json and exit.json. The first tests turn a struct into text and back, so the writer and the
 * reader are held against literal bytes and against each other. The later ones open a JobDir,
 * write through replace, store, clear or a held record, and then look at the disk with plain file
 * calls, so that a success it reports is also seen in the files. Files placed outside the job's
 * directory act as witnesses: if their contents change, a write went through a link.
 */
#include "agent/jobs/job_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/fs/atomic_file.h"
#include "tests/support/planted.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

using proto::error::MachineCode;

// All ten keys of the golden text get a value here, both optionals included, so a key lost on the
// way shows in a comparison. The pid and pgid are equal, so mixing them up shows only where a test
// sets them apart, as MetaRoundTrips does with -5.
JobMeta sample_meta() {
  JobMeta m;
  m.air_id = "air-7";
  m.argv0 = "cargo";
  m.client = "cli-1";
  m.cookie = "j1-1700000000123";
  m.job_id = "j1";
  m.leader_start = "4242@0b1c";
  m.member = "ana";
  m.pgid = 4711;
  m.pid = 4711;
  m.started_at_ms = 1700000000150;
  return m;
}

// The text is compared byte for byte: keys in alphabetical order, no spaces between them and no
// newline at the end.
TEST(JobFiles, MetaGoldenBytes) {
  JobMeta m = sample_meta();
  EXPECT_EQ(job_meta_json(m),
            R"({"air_id":"air-7","argv0":"cargo","client":"cli-1","cookie":"j1-1700000000123",)"
            R"("job_id":"j1","leader_start":"4242@0b1c","member":"ana","pgid":4711,"pid":4711,)"
            R"("started_at_ms":1700000000150})");
  // An unset optional becomes null, while an empty string and a zero are written as they are, so
  // both texts hold the same keys. The quote and the newline in argv0 have to come out escaped.
  m.air_id.reset();
  m.member.reset();
  m.leader_start.clear();
  m.argv0 = "a\"b\n";
  m.pid = 0;
  m.pgid = 0;
  EXPECT_EQ(job_meta_json(m),
            R"({"air_id":null,"argv0":"a\"b\n","client":"cli-1","cookie":"j1-1700000000123",)"
            R"("job_id":"j1","leader_start":"","member":null,"pgid":0,"pid":0,)"
            R"("started_at_ms":1700000000150})");
}

// The truncation counts are not parameters. They keep the struct's own defaults unless a test sets
// them afterwards, and with those defaults the two keys do not appear in the JSON.
ExitRecord exit_record(std::optional<std::int32_t> code, std::optional<std::int32_t> signal,
                       std::uint64_t wall_ms, std::optional<MachineCode> qcode = std::nullopt,
                       std::optional<std::string> quarantined = std::nullopt) {
  ExitRecord r;
  r.code = code;
  r.signal = signal;
  r.wall_ms = wall_ms;
  r.quarantine_code = qcode;
  r.quarantined = std::move(quarantined);
  return r;
}

TEST(JobFiles, ExitGoldenBytes) {
  // An exit by code leaves signal null and an end by signal leaves code null. The wall_ms of
  // 18446744073709551615 is the largest 64-bit value: a detour through a double would round it up
  // by one, and a signed integer would turn it into -1.
  const std::pair<ExitRecord, std::string> cases[] = {
      {exit_record(3, std::nullopt, 1234),
       R"({"code":3,"quarantine_code":null,"quarantined":null,"signal":null,"wall_ms":1234})"},
      {exit_record(std::nullopt, 9, 0),
       R"({"code":null,"quarantine_code":null,"quarantined":null,"signal":9,"wall_ms":0})"},
      {exit_record(0, std::nullopt, 18446744073709551615ull, MachineCode::tree_moved,
                   "tree moved during the job (aaaaaaaa -> bbbbbbbb); x"),
       R"({"code":0,"quarantine_code":"tree_moved","quarantined":"tree moved during the job )"
       R"((aaaaaaaa -> bbbbbbbb); x","signal":null,"wall_ms":18446744073709551615})"},
      // What the spools' cap refused is kept, only when there was some.
      {[] {
         // The lambda is called on the spot, because the counts have to be set on a record that
         // exit_record has already built.
         ExitRecord r = exit_record(2, std::nullopt, 5);
         r.truncated_out = 5904;
         r.truncated_err = 904;
         return r;
       }(),
       R"({"code":2,"quarantine_code":null,"quarantined":null,"signal":null,)"
       R"("truncated_err":904,"truncated_out":5904,"wall_ms":5})"},
  };
  // Each pair is used in both directions, so a field that is written correctly but dropped by the
  // reader fails here too.
  for (const auto& [record, bytes] : cases) {
    EXPECT_EQ(exit_record_json(record), bytes);
    auto back = read_exit_record(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, record);
  }
}

TEST(JobFiles, MetaRoundTrips) {
  // On the second pass null has to read back as an unset optional, not as an empty string, and the
  // negative pgid shows that the sign survives.
  for (bool with_optionals : {true, false}) {
    JobMeta m = sample_meta();
    if (!with_optionals) {
      m.air_id.reset();
      m.member.reset();
      m.pgid = -5;
    }
    auto back = read_job_meta(job_meta_json(m));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, m);
  }
}

// A reader refuses text that is not whole JSON, is not an object or repeats a key. For meta.json a
// job id that is absent or not text is refused as well; exit.json has no such required key, as the
// {} in OddValuesReadAsDefaults shows.
TEST(JobFiles, ReadersRefuseMalformedFiles) {
  struct Case {
    const char* name;
    std::string text;
    // Looked for anywhere in the message, so the words around it may change without breaking the
    // test.
    const char* error_part;
  };
  // A repeated key is refused even though many parsers would quietly take the last one, here "b".
  // The byte 0xff cannot occur in UTF-8, so that text is reported as not being JSON at all.
  const Case meta_cases[] = {
      {"empty", "", "meta.json is not JSON"},
      {"truncated", R"({"job_id":"j1","pid":4)", "meta.json is not JSON"},
      {"array", R"(["j1"])", "not an object"},
      {"no job id", R"({"pid":4})", "no job id"},
      {"job id not text", R"({"job_id":5})", "no job id"},
      {"repeated key", R"({"job_id":"a","job_id":"b"})", "repeats the key \"job_id\""},
      {"bad utf-8", std::string("{\"job_id\":\"\xff\"}"), "meta.json is not JSON"},
  };
  for (const auto& c : meta_cases) {
    auto r = read_job_meta(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
  // The 7 is valid JSON, so it gets past the parser and is refused for its shape, with other words
  // than the half-written text gets.
  const Case exit_cases[] = {
      {"empty", "", "exit.json is not JSON"},
      {"half written", R"({"code":3,"quarant)", "exit.json is not JSON"},
      {"number", "7", "not an object"},
      {"repeated key", R"({"code":1,"code":2})", "repeats the key \"code\""},
  };
  for (const auto& c : exit_cases) {
    auto r = read_exit_record(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

// Once the file as a whole is accepted, a known key with a value of the wrong kind does not fail
// it: the field takes its default. The unknown key "extra" is ignored.
TEST(JobFiles, OddValuesReadAsDefaults) {
  auto meta = read_job_meta(
      R"({"job_id":"j","pid":-1,"pgid":4294967297,"leader_start":7,"started_at_ms":1.5,)"
      R"("air_id":null,"member":["x"],"extra":{"kept":false}})");
  ASSERT_TRUE(meta.has_value()) << meta.error();
  // The -1 does not fit an unsigned pid and the 1.5 given for started_at_ms is not an integer, so
  // both fields read as 0.
  EXPECT_EQ(meta->pid, 0u);
  // The value in the text is 4294967297, which is 2 to the power of 32 plus 1, so cutting it to 32
  // bits leaves 1 and not the default.
  EXPECT_EQ(meta->pgid, 1);  // low 32 bits
  EXPECT_EQ(meta->leader_start, "");
  EXPECT_EQ(meta->started_at_ms, 0u);
  EXPECT_FALSE(meta->air_id.has_value());
  EXPECT_FALSE(meta->member.has_value());

  auto exit = read_exit_record(
      R"({"code":-1,"signal":"9","wall_ms":-3,"quarantined":"why","quarantine_code":"nope"})");
  ASSERT_TRUE(exit.has_value()) << exit.error();
  // The code is signed, so -1 is a real value and is kept, while the negative wall_ms falls back
  // to 0. The signal is the text "9" and not a number, so it stays unset.
  EXPECT_EQ(exit->code, -1);
  EXPECT_FALSE(exit->signal.has_value());
  EXPECT_EQ(exit->wall_ms, 0u);
  EXPECT_EQ(exit->quarantined, "why");
  // A name that is not known gets a value of its own instead of being left unset, so the record
  // still tells that some code was there.
  EXPECT_EQ(exit->quarantine_code, MachineCode::unrecognised);
  EXPECT_EQ(read_exit_record("{}")->code, std::nullopt);
}

TEST(JobFiles, WrittenWholeAndLoaded) {
  testing::TempDir t;
  const auto dir = t.path();
  auto job = JobDir::open(dir);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  // A longer old file is replaced, not left with a tail.
  ASSERT_TRUE(job->replace(kExitFile, std::string(300, 'x')).has_value());
  const ExitRecord r = exit_record(0, std::nullopt, 5);
  ASSERT_TRUE(job->replace(kExitFile, exit_record_json(r)).has_value());
  // The first check reads the bytes with a plain file call, the second goes through the loader,
  // which has to find the same file from the directory alone.
  EXPECT_EQ(*core::fs::read_file(dir / kExitFile), exit_record_json(r));
  EXPECT_EQ(load_exit_record(dir).value(), r);

  ASSERT_TRUE(job->replace(kMetaFile, job_meta_json(sample_meta())).has_value());
  EXPECT_EQ(load_job_meta(dir).value(), sample_meta());

  // The missing flag lets a caller tell a record that is not there from one that cannot be read.
  // The socket test below expects it to stay false.
  auto missing = load_job_meta(dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().missing);
  EXPECT_NE(missing.error().text.find("meta.json"), std::string::npos) << missing.error().text;
}

// A job may bind a socket under a record's name: the reader names it for what it is, by path or
// through the directory held open.
TEST(JobFiles, ASocketUnderARecordIsNamedASocket) {
  testing::TempDir t;
  // The directory j1 does not exist yet, so open makes it. Its descriptor is what the two calls
  // ending in _at read through.
  auto job = JobDir::open(t.path() / "j1");
  ASSERT_TRUE(job.has_value()) << job.error().text();
  testing::plant_socket(job->path() / kMetaFile);
  testing::plant_socket(job->path() / kExitFile);
  // Each error is taken without asking first whether the load failed, so this list relies on all
  // four loads being refused.
  const std::pair<JobFileError, std::string> cases[] = {
      {load_job_meta(job->path()).error(), "meta.json: a socket"},
      {load_job_meta_at(job->fd()).error(), "meta.json: a socket"},
      {load_exit_record(job->path()).error(), "exit.json: a socket"},
      {load_exit_record_at(job->fd()).error(), "exit.json: a socket"},
  };
  for (const auto& [error, want] : cases) {
    // Something does stand under the name, so the job must not be taken for one that left no
    // record.
    EXPECT_FALSE(error.missing) << want;
    EXPECT_EQ(error.text, want);
  }
}

// A record that could not be written for want of a descriptor is held, and a stopping daemon's
// last try stores it; a released hold is not written.
TEST(JobFiles, HeldRecordsAreWrittenByTheLastTryUntilReleased) {
  testing::TempDir t;
  auto job = JobDir::open(t.path() / "j1");
  ASSERT_TRUE(job.has_value()) << job.error().text();
  HeldRecords held;
  {
    // This hold ends with its block, before any try to write. The check further down that
    // meta.json does not exist rests on that.
    HeldRecords::Hold gone = held.hold(*job, kMetaFile, "dropped");
  }
  HeldRecords::Hold hold = held.hold(*job, kExitFile, "{\"code\":0}");
  // Two holds were made but only the living one counts. Until write_all runs, its record has not
  // landed.
  EXPECT_EQ(held.pending(), 1u);
  EXPECT_FALSE(hold.landed());
  // The result is 0 although one record is stored by this call, so it is not a count of the
  // records written.
  EXPECT_EQ(held.write_all(), 0u);
  EXPECT_TRUE(hold.landed());
  EXPECT_EQ(held.pending(), 0u);
  EXPECT_EQ(*core::fs::read_file(job->path() / kExitFile), "{\"code\":0}");
  EXPECT_FALSE(std::filesystem::exists(job->path() / kMetaFile));
  // EMFILE is the limit of the process and ENFILE that of the whole system; either can pass once
  // descriptors are closed. ENOSPC is a full disk and does not count as such a shortage.
  EXPECT_TRUE(is_descriptor_shortage({"open", "", EMFILE}));
  EXPECT_TRUE(is_descriptor_shortage({"open", "", ENFILE}));
  EXPECT_FALSE(is_descriptor_shortage({"open", "", ENOSPC}));
}

// A record is replaced whole over whatever the job left under the name: nothing is written
// through a link (soft or hard) or waited on, and no temporary file stays; where a directory
// stands, the writer says so and leaves it.
TEST(JobFiles, ReplacedWholeOverWhateverIsUnderTheName) {
  using testing::Plant;
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::optional<Plant> plant;        // nothing under the name when empty
    const char* target = "sparse";     // below the temporary directory, for a planted link
    std::optional<std::string> text;   // what a planted regular file holds
    bool hard_link = false;            // a hard link to "outside" instead of a plant
  };
  std::vector<Case> cases = {
      {"nothing", std::nullopt},
      {"a longer record", Plant::cut, "sparse", std::string(300, 'x')},
      {"a link to a file outside", Plant::sparse_link, "outside"},
      {"a dangling link", Plant::sparse_link, "nowhere"},
      {"a hard link to a file outside", std::nullopt, "outside", std::nullopt, true},
  };
  // The kinds in kPlants are added with the start of a cut-off record as their text. A kind added
  // there later is run here too and is expected to be replaced, unless it is Plant::directory.
  for (const testing::PlantCase& p : testing::kPlants) {
    cases.push_back({p.name, p.plant, "sparse", std::string("{\"code\":3,")});
  }
  const ExitRecord record = exit_record(3, std::nullopt, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    // This file is the target of the soft and the hard link, and its text is compared again at the
    // end of each case.
    t.write("outside", "keep");
    const fs::path sparse = testing::sparse_file(t.path() / "sparse");
    const fs::path dir = t.mkdir("job");
    const fs::path file = dir / kExitFile;
    if (c.plant) testing::plant_at(file, *c.plant, t.path() / c.target, c.text);
    if (c.hard_link) fs::create_hard_link(t.path() / "outside", file);
    auto job = JobDir::open(dir);
    ASSERT_TRUE(job.has_value()) << job.error().text();
    auto written = job->replace(kExitFile, exit_record_json(record));
    // An empty optional compared with a plain value counts as different, so a case without a plant
    // is expected to be stored.
    const bool stored = c.plant != Plant::directory;
    EXPECT_EQ(written.has_value(), stored);
    // The error may be read only after a failed write. If the write wrongly succeeded, the check
    // above has already reported it.
    if (!stored && !written) {
      EXPECT_NE(written.error().text().find("Is a directory"), std::string::npos)
          << written.error().text();
      EXPECT_NE(written.error().text().find(file.string()), std::string::npos)
          << written.error().text();
      // The file within the directory is still there, so the refused write did not empty it to
      // make room.
      EXPECT_TRUE(fs::is_regular_file(file / "inside"));
    }
    // The status is taken with lstat, which describes the name itself: a link left in place shows
    // up as a link and not as the file it leads to.
    struct stat after {};
    // Read only a regular file: a link left to a device would never end.
    const bool regular_after = ::lstat(file.c_str(), &after) == 0 && S_ISREG(after.st_mode);
    EXPECT_EQ(regular_after, stored);
    if (stored && regular_after) {
      // A count of one means the name has a file of its own and no longer shares one with
      // "outside".
      EXPECT_EQ(after.st_nlink, 1u);
      EXPECT_EQ(*core::fs::read_file(file), exit_record_json(record));
      auto loaded = load_exit_record(dir);
      EXPECT_TRUE(loaded.has_value());
      if (loaded) {
        EXPECT_EQ(*loaded, record);
      }
    }
    EXPECT_EQ(*core::fs::read_file(t.path() / "outside"), "keep");
    EXPECT_FALSE(fs::exists(t.path() / "nowhere"));
    // The size is 3221225472 bytes. The 3 is widened before the shift because the result does not
    // fit a 32-bit int. A write that truncated the file through a link would have changed it.
    EXPECT_EQ(fs::file_size(sparse), std::uintmax_t{3} << 30);
    // Nothing else is left in the directory (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

// A file is reserved with its disk space while there is room, and store later puts the record in
// it and renames it to exit.json. If the name no longer leads to the reserved file, the record has
// to be written apart.
TEST(JobFiles, ARecordGoesIntoItsRoomAndNeverThroughWhatTheJobPutInItsPlace) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Called between reserve and store, in the place of a running job that changes its own
    // directory.
    void (*meddle)(const fs::path& room, const fs::path& outside);
    bool in_room;  // the record is the room's own file, renamed; else written apart
  };
  // The lambdas capture nothing, since they have to convert to plain function pointers; all they
  // know comes through the two paths.
  const Case cases[] = {
      {"left alone", [](const fs::path&, const fs::path&) {}, true},
      {"removed", [](const fs::path& room, const fs::path&) { fs::remove(room); }, false},
      {"a link to a file outside",
       [](const fs::path& room, const fs::path& outside) {
         fs::remove(room);
         fs::create_symlink(outside, room);
       },
       false},
      {"a hard link to a file outside",
       [](const fs::path& room, const fs::path& outside) {
         fs::remove(room);
         fs::create_hard_link(outside, room);
       },
       false},
      {"a FIFO",
       [](const fs::path& room, const fs::path&) {
         fs::remove(room);
         ASSERT_EQ(::mkfifo(room.c_str(), 0600), 0);
       },
       false},
      {"a directory at the record's name",
       [](const fs::path& room, const fs::path&) {
         // Here the room is untouched, and what stands in the way is a directory with contents
         // under the record's own name. store is expected to get past it, whereas replace reports
         // an error in the test above.
         fs::create_directories(room.parent_path() / kExitFile / "deep");
       },
       true},
  };
  ExitRecord record = exit_record(7, std::nullopt, 12);
  record.quarantined = "stopped by hand at " + std::string(1024, '\x01');
  record.quarantine_code = MachineCode::human_stop;
  const std::string bytes = exit_record_json(record);
  ASSERT_LE(bytes.size(), kExitRoomBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    t.write("outside", "keep");
    const fs::path dir = t.mkdir("job");
    auto job = JobDir::open(dir);
    ASSERT_TRUE(job.has_value()) << job.error().text();
    auto room = job->reserve(kExitRoomFile, kExitRoomBytes);
    ASSERT_TRUE(room.has_value()) << room.error().text();
    struct stat made {};
    ASSERT_EQ(::stat((dir / kExitRoomFile).c_str(), &made), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size. A file that only
    // had its length set would show fewer, so this proves that the space is really taken.
    EXPECT_GE(static_cast<std::size_t>(made.st_blocks) * 512, kExitRoomBytes);
    c.meddle(dir / kExitRoomFile, t.path() / "outside");
    auto stored = job->store(kExitFile, bytes, *room);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    struct stat after {};
    ASSERT_EQ(::lstat((dir / kExitFile).c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_nlink, 1u);
    // (A room taken away may leave its inode number to the file written in its stead.)
    if (c.in_room) {
      // A rename keeps the inode number, so equal numbers show that the record lies in the
      // reserved file.
      EXPECT_EQ(after.st_ino, made.st_ino);
    }
    EXPECT_EQ(*core::fs::read_file(dir / kExitFile), bytes);
    EXPECT_EQ(*core::fs::read_file(t.path() / "outside"), "keep");
  }
}

// A job starts in a directory of its own; a link or a file under its name is neither followed
// nor removed.
TEST(JobFiles, AJobDirectoryIsOpenedMadeOrRefused) {
  struct Case {
    const char* name;
    void (*plant)(const testing::TempDir& t);
    bool opened;
  };
  const Case cases[] = {
      {"nothing, parents missing too", [](const testing::TempDir&) {}, true},
      {"a directory", [](const testing::TempDir& t) { t.write("jobs/j1/out.log", "x"); }, true},
      {"a link to another job's directory",
       [](const testing::TempDir& t) {
         t.write("jobs/other/exit.json", "{}");
         std::filesystem::create_directory_symlink(t.path() / "jobs" / "other",
                                                   t.path() / "jobs" / "j1");
       },
       false},
      {"a dangling link",
       [](const testing::TempDir& t) {
         t.mkdir("jobs");
         std::filesystem::create_symlink(t.path() / "nowhere", t.path() / "jobs" / "j1");
       },
       false},
      {"a file", [](const testing::TempDir& t) { t.write("jobs/j1", "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    c.plant(t);
    const std::filesystem::path dir = t.path() / "jobs" / "j1";
    // symlink_status does not follow a link, so comparing this type with the one after the refusal
    // shows whether the link or file was replaced.
    const auto before = std::filesystem::symlink_status(dir).type();
    auto job = JobDir::open(dir);
    ASSERT_EQ(job.has_value(), c.opened);
    if (!c.opened) {
      EXPECT_NE(job.error().text().find(dir.string() + ": not a directory of its own"),
                std::string::npos)
          << job.error().text();
      EXPECT_EQ(std::filesystem::symlink_status(dir).type(), before);
      // Opening through the dangling link must not have made its target.
      EXPECT_FALSE(std::filesystem::exists(t.path() / "nowhere"));
      if (std::filesystem::exists(t.path() / "jobs" / "other")) {
        // The other job's directory held just its exit.json, so a count of 1 shows that nothing
        // was added through the link.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path() / "jobs" / "other"),
                                std::filesystem::directory_iterator()),
                  1);
      }
      continue;
    }
    EXPECT_EQ(job->path(), dir);
    ASSERT_TRUE(job->replace(kExitFile, "{}").has_value());
    EXPECT_EQ(*core::fs::read_file(dir / kExitFile), "{}");
  }
}

// A job may move its directory away and leave a link to another job's in its place: the records
// still go into its own.
TEST(JobFiles, WritesGoWhereTheDirectoryWentNotWhereItsNameLeads) {
  testing::TempDir t;
  t.write("jobs/victim/exit.json", "victim's");
  auto job = JobDir::open(t.path() / "jobs" / "evil");
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE(job->replace(kMetaFile, "evil's").has_value());
  // From here on the name "evil" leads to the victim, while the open JobDir still holds the
  // directory now called evil.moved. A writer that went by the stored path would overwrite the
  // victim's record.
  std::filesystem::rename(t.path() / "jobs" / "evil", t.path() / "jobs" / "evil.moved");
  std::filesystem::create_directory_symlink(t.path() / "jobs" / "victim",
                                            t.path() / "jobs" / "evil");
  ASSERT_TRUE(job->replace(kExitFile, "evil's").has_value());
  // clear has to go by the open directory as well. The victim has no meta.json, so only evil.moved
  // can show whether it did.
  ASSERT_TRUE(job->clear(kMetaFile).has_value());
  EXPECT_EQ(*core::fs::read_file(t.path() / "jobs" / "victim" / kExitFile), "victim's");
  EXPECT_EQ(*core::fs::read_file(t.path() / "jobs" / "evil.moved" / kExitFile), "evil's");
  EXPECT_FALSE(std::filesystem::exists(t.path() / "jobs" / "evil.moved" / kMetaFile));
  // Clearing what is not there is no error; a directory goes with what it holds.
  EXPECT_TRUE(job->clear(kMetaFile).has_value());
  t.write("jobs/evil.moved/out.log/inside", "x");
  EXPECT_TRUE(job->clear(kOutLog).has_value());
  EXPECT_FALSE(std::filesystem::exists(t.path() / "jobs" / "evil.moved" / kOutLog));
}

TEST(JobFiles, MakeDirectoriesMakesOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    const char* want;  // relative to the temporary directory
    bool ok;
  };
  const Case cases[] = {
      {"already there", "jobs", true},
      {"last level missing", "jobs/j1", true},
      {"several levels missing", "a/b/c/d", true},
      {"through a link to a directory", "link/j2", true},
      {"a link to a directory itself", "link", true},
      {"a file in the place of the last level", "plain", false},
      {"a file in the place of a parent", "plain/j3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, so a directory made by one cannot help the next.
    testing::TempDir t;
    t.mkdir("jobs");
    t.write("plain", "x");
    // The link leads to jobs, so link/j2 ends up as jobs/j2. Unlike JobDir::open, make_directories
    // accepts a link, both on the way and as the last level.
    std::filesystem::create_directory_symlink(t.path() / "jobs", t.path() / "link");
    const std::error_code ec = make_directories(t.path() / c.want);
    EXPECT_EQ(!ec, c.ok) << ec.message();
    // The disk is asked apart from the returned error code. is_directory follows links, which is
    // why the case "link" counts as a directory.
    EXPECT_EQ(std::filesystem::is_directory(t.path() / c.want), c.ok);
  }
}

}  // namespace
}  // namespace merovane::agent::jobs
