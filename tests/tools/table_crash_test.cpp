// Tables under failing disks and dying writers. A fault injected at every read or
// write of a run of posts (inserts, modifies, deletes, BLOB values), in shared and
// exclusive handles: afterwards every post that was reported done is there with its
// value, the one that failed left nothing behind, no lock is left and the table
// verifies. Writers killed with SIGKILL at random moments while others read and
// write: the same holds for every post they reported.
//
// KILN_CRASH_KILLS sets the number of kills of the kill test (default 12; runs by
// hand use 200 and more); KILN_FAULT_STRIDE the step between fault positions (default
// 1: every read or write).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "access/engine_error.h"
#include "kilntool_support.h"
#include "platform/file_fault_injector.h"
#include "platform/os_file.h"
#include "table_crash_support.h"

namespace kilntool::test {
namespace {

namespace fs = std::filesystem;
using kiln::FileFault;
using kiln::FileFaultAction;
using kiln::FileFaultOperation;
using kiln::TFileFaultInjector;

int EnvNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

struct Step {
  enum Kind { Insert, Modify, Delete } kind;
  const char* name;
  std::int64_t count;
};

// Posts of every kind, with notes growing, shrinking and freed.
const std::vector<Step> kSteps = {{Step::Insert, "Alpha", 1},  {Step::Insert, "Bravo", 2},
                                  {Step::Insert, "Charlie", 3}, {Step::Modify, "Bravo", 22},
                                  {Step::Delete, "Alpha", 0},   {Step::Insert, "Delta", 4},
                                  {Step::Modify, "Charlie", 31}, {Step::Insert, "Echo", 5}};

TItemsModel::Value After(const Step& step) {
  return step.kind == Step::Delete ? TItemsModel::Value() : TItemsModel::Value(step.count);
}

void Post(TItemsProcess& process, const Step& step) {
  switch (step.kind) {
    case Step::Insert:
      process.Insert(step.name, step.count);
      break;
    case Step::Modify:
      process.Modify(step.name, step.count);
      break;
    case Step::Delete:
      process.Delete(step.name);
      break;
  }
}

// A pipe that children report through ("B ..." before a post, "E ..." after it).
class TReportPipe {
 public:
  TReportPipe() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
  }
  ~TReportPipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // In the child: each line goes in one write, so lines of several writers never mix.
  void Say(const std::string& line) const {
    if (::write(fds_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(97);
  }
  void CloseWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Feeds every complete line that is there (waiting up to `wait_ms`) to the model.
  void Drain(TItemsModel& model, int wait_ms = 0) {
    pollfd poll_fd{fds_[0], POLLIN, 0};
    char chunk[4096];
    while (::poll(&poll_fd, 1, wait_ms) > 0 && (poll_fd.revents & POLLIN) != 0) {
      const ssize_t got = ::read(fds_[0], chunk, sizeof chunk);
      if (got <= 0) break;
      pending_.append(chunk, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
        model.Apply(pending_.substr(0, end));
      wait_ms = 0;
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::string pending_;
};

class TableCrash : public ::testing::Test {
 protected:
  TableCrash() : template_("crash_template"), dir_("crash") { CreateItems(template_.Str()); }
  ~TableCrash() override { TFileFaultInjector::Disarm(); }

  void FreshTable() {
    fs::remove_all(dir_.Path());
    fs::create_directories(dir_.Path());
    for (const auto& entry : fs::directory_iterator(template_.Path()))
      if (entry.path().extension() != ".lck") fs::copy_file(entry.path(), dir_.Path() / entry.path().filename());
  }

  // Reads and writes the workload issues, counted by a fault that never hits.
  std::uint64_t CountCalls(FileFaultOperation operation, bool exclusive) {
    FreshTable();
    TItemsProcess process(dir_.Str(), {.exclusive = exclusive});
    TFileFaultInjector::Arm({.operation = operation, .nth = 0});
    for (const Step& step : kSteps) {
      Post(process, step);
      if (exclusive) process.Flush();
    }
    const std::uint64_t calls = TFileFaultInjector::Calls();
    TFileFaultInjector::Disarm();
    return calls;
  }

  // The table as a new process sees it, against the model; then kilntool verify.
  void ExpectTable(const TItemsModel& model, const std::string& context) {
    SCOPED_TRACE(context);
    {
      TItemsProcess reader(dir_.Str(), {.lock_retries = 0});
      // Opening the table applied whatever a writer that died left in its journal.
      EXPECT_FALSE(fs::exists(dir_.Path() / "Items.dat.jnl"));
      for (const std::string& fault : model.Check(reader.ReadAll())) ADD_FAILURE() << fault;
    }
    const RunResult verify = RunTool({"verify", dir_.Str(), "Items"});
    EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  }

  // On a fresh table, a shared writer that ends at its n-th write; what it reported
  // goes to `model`. Returns the writer's exit status (77: it ended there).
  int EndSharedWriterAt(std::uint64_t n, TItemsModel& model);

  // No lock left: an exclusive open succeeds only when no process has the files open.
  void ExpectNoLockLeft() {
    EXPECT_NO_THROW(TItemsProcess(dir_.Str(), {.exclusive = true, .lock_retries = 0}));
  }

  ToolDir template_;
  ToolDir dir_;
};

// ---- A fault at every read or write of the workload, shared handle

struct FaultCase {
  const char* what;
  FileFaultOperation operation;
  int error;
};

class TableFaults : public TableCrash, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TableFaults, FailedPostLeavesNothingAndTheHandleGoesOn) {
  const FaultCase& fault = GetParam();
  const std::uint64_t calls = CountCalls(fault.operation, false);
  ASSERT_GT(calls, kSteps.size());
  std::printf("%s at each of %llu calls\n", fault.what, static_cast<unsigned long long>(calls));
  const int stride = std::max(1, EnvNumber("KILN_FAULT_STRIDE", 1));
  for (std::uint64_t n = 1; n <= calls; n += static_cast<std::uint64_t>(stride)) {
    FreshTable();
    TItemsModel model;
    int failures = 0;
    {
      TItemsProcess process(dir_.Str());
      TFileFaultInjector::Arm({.operation = fault.operation, .nth = n, .error = fault.error});
      for (const Step& step : kSteps) {
        // A record whose insert failed is not there to change.
        if (step.kind != Step::Insert && !model.Committed(step.name)) continue;
        model.Begin(step.name, After(step));
        try {
          Post(process, step);
          model.End(step.name, true);
        } catch (const kiln::EKilnEngineError&) {
          model.End(step.name, false);
          ++failures;
        }
      }
      TFileFaultInjector::Disarm();
      // The handle that met the fault goes on, and sees what a new one sees.
      model.Begin("Zulu", 26);
      process.Insert("Zulu", 26);
      model.End("Zulu", true);
      for (const std::string& problem : model.Check(process.ReadAll())) ADD_FAILURE() << "call " << n << ": " << problem;
    }
    EXPECT_LE(failures, 1) << "call " << n;
    ExpectTable(model, std::string(fault.what) + " at call " + std::to_string(n));
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Disk, TableFaults,
                         ::testing::Values(FaultCase{"write EIO", FileFaultOperation::kWrite, EIO},
                                           FaultCase{"write ENOSPC", FileFaultOperation::kWrite, ENOSPC},
                                           FaultCase{"read EIO", FileFaultOperation::kRead, EIO}),
                         [](const auto& info) {
                           return std::string(info.param.operation == FileFaultOperation::kRead ? "Read" : "Write") +
                                  (info.param.error == EIO ? "EIO" : "ENOSPC");
                         });

// A writer whose every post is followed by its report ends at the n-th write.
void PostAndReport(const std::string& directory, const TReportPipe& pipe, std::uint64_t nth, bool exclusive) {
  TItemsProcess process(directory, {.exclusive = exclusive});
  TFileFaultInjector::Arm({.operation = FileFaultOperation::kWrite, .nth = nth, .action = FileFaultAction::kExit});
  for (const Step& step : kSteps) {
    pipe.Say(TItemsModel::BeginLine(step.name, After(step)));
    Post(process, step);
    // An exclusive handle's posts are only on disk once written back.
    if (exclusive) process.Flush();
    pipe.Say(TItemsModel::EndLine(step.name, true));
  }
}

int TableCrash::EndSharedWriterAt(std::uint64_t n, TItemsModel& model) {
  FreshTable();
  TReportPipe pipe;
  const pid_t child = ForkChild([&] {
    PostAndReport(dir_.Str(), pipe, n, false);
    return true;
  });
  pipe.CloseWriteEnd();
  const int status = WaitChild(child);
  pipe.Drain(model);
  return status;
}

TEST_F(TableCrash, SharedWriterEndingAtAnyWriteLosesNoReportedPost) {
  const std::uint64_t calls = CountCalls(FileFaultOperation::kWrite, false);
  std::printf("writer ended at each of %llu writes\n", static_cast<unsigned long long>(calls));
  for (std::uint64_t n = 1; n <= calls; ++n) {
    TItemsModel model;
    ASSERT_EQ(EndSharedWriterAt(n, model), 77)
        << "the writer should have ended at write " << n;
    ExpectTable(model, "ended at write " + std::to_string(n));
    ExpectNoLockLeft();
    if (HasFailure()) return;
  }
}

// A writer that dies keeps its journal's descriptor for a moment after the kernel
// has released its table lock: the next user waits for it instead of failing.
TEST_F(TableCrash, JournalStillHeldByADyingWriterIsWaitedFor) {
  const std::uint64_t calls = CountCalls(FileFaultOperation::kWrite, false);
  const fs::path journal = dir_.Path() / "Items.dat.jnl";
  for (std::uint64_t n = calls / 2; n <= calls; ++n) {
    TItemsModel model;
    ASSERT_EQ(EndSharedWriterAt(n, model), 77);
    if (!fs::exists(journal)) continue;
    kiln::TOSFile held;
    ASSERT_EQ(held.Open(journal.string(), {.exclusive = true, .as_spelled = true}), 0);
    std::thread dying([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      held.Close();
    });
    EXPECT_NO_THROW(ExpectTable(model, "journal held at write " + std::to_string(n)));
    dying.join();
    return;
  }
  FAIL() << "no write left a journal behind";
}

// A handle that read blocks of a change without the read lock cached them under the
// change counter of that moment; undoing the change must not bring a counter back
// that such a handle could take for its own.
TEST_F(TableCrash, UndoneChangeMovesTheChangeCounterOn) {
  const std::uint64_t calls = CountCalls(FileFaultOperation::kWrite, false);
  const fs::path data = dir_.Path() / "Items.dat";
  auto counter = [&] {
    std::ifstream file(data, std::ios::binary);
    std::uint32_t value = 0;
    file.read(reinterpret_cast<char*>(&value), sizeof value);
    return value;
  };
  int undone = 0;
  for (std::uint64_t n = 1; n <= calls; ++n) {
    TItemsModel model;
    ASSERT_EQ(EndSharedWriterAt(n, model), 77);
    if (!fs::exists(dir_.Path() / "Items.dat.jnl")) continue;
    // The counter only grows during a change: past the last value is past them all.
    const std::uint32_t at_death = counter();
    TItemsProcess(dir_.Str(), {.strict = true});
    ASSERT_FALSE(fs::exists(dir_.Path() / "Items.dat.jnl"));
    EXPECT_GT(counter(), at_death) << "ended at write " << n;
    ++undone;
  }
  EXPECT_GT(undone, 0);
}

// An exclusive handle keeps no journal: what it left is brought back by repair,
// which keeps every record that reached the disk and hands out no RecordID twice.
TEST_F(TableCrash, ExclusiveWriterEndingAtAnyWriteIsRepairedWithWhatWasFlushed) {
  const std::uint64_t calls = CountCalls(FileFaultOperation::kWrite, true);
  for (std::uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("ended at write " + std::to_string(n));
    FreshTable();
    TReportPipe pipe;
    const pid_t child = ForkChild([&] {
      PostAndReport(dir_.Str(), pipe, n, true);
      return true;
    });
    pipe.CloseWriteEnd();
    ASSERT_EQ(WaitChild(child), 77);
    TItemsModel model;
    pipe.Drain(model);
    const RunResult repair = RunTool({"repair", dir_.Str(), "Items"});
    EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
    const RunResult verify = RunTool({"verify", dir_.Str(), "Items"});
    EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
    std::int32_t highest_id = 0;
    {
      TItemsProcess after(dir_.Str(), {.lock_retries = 0});
      const auto items = after.ReadAll();
      for (const Step& step : kSteps) {
        // Every flushed record is there with its value, or as the post under way
        // would leave it.
        const TItemsModel::Value want = model.Committed(step.name);
        const std::optional<TItemsModel::Value> under_way = model.UnderWay(step.name);
        const TItemsModel::Value has =
            items.count(step.name) ? TItemsModel::Value(items.at(step.name).count) : TItemsModel::Value();
        if (want && has != want && !(under_way && has == *under_way))
          ADD_FAILURE() << step.name << " was flushed with " << *want << "\n" << repair.out;
      }
      for (const auto& [name, item] : items) highest_id = std::max(highest_id, item.record_id);
      after.Insert("Zulu", 26);
      const auto again = after.ReadAll();
      ASSERT_TRUE(again.count("Zulu"));
      EXPECT_GT(again.at("Zulu").record_id, highest_id) << "a RecordID was given out again";
    }
    if (HasFailure()) return;
  }
}

// ---- Writers killed at random moments while others read and write

// A writer with the default change detection reads without the table lock and may
// meet a page that another process is writing at that moment: that read fails with
// a corrupt-block code, nothing is written, and the next operation sees the table
// as it is. A strict writer reads under the lock and meets none.
bool TornRead(const kiln::EKilnEngineError& error, bool strict) {
  const kiln::EngineErrorCode code = error.EngineCode();
  return !strict && (code == kiln::KILN_FILECORRUPT || code == kiln::KILN_MEMOCORRUPT ||
                     code == kiln::KILN_INDEXCORRUPT || code == kiln::KILN_ENDOFBLOB);
}

std::unique_ptr<TItemsProcess> OpenWriter(const std::string& directory, bool strict) {
  for (;;) {
    try {
      return std::make_unique<TItemsProcess>(directory, TItemsOptions{.strict = strict});
    } catch (const kiln::EKilnEngineError& error) {
      if (!TornRead(error, strict)) throw;
    }
  }
}

// Posts under names of its own (prefix) until stopped or killed: inserts, and now
// and then a modify or a delete of an earlier record; each post is reported before
// and after.
bool WriteUntilKilled(const std::string& directory, const TReportPipe& pipe, const std::string& prefix,
                      unsigned seed, const std::string& stop_file, bool strict) {
  const std::unique_ptr<TItemsProcess> process = OpenWriter(directory, strict);
  std::mt19937 random(seed);
  std::vector<std::pair<std::string, std::int64_t>> live;
  for (int i = 0; !fs::exists(stop_file); ++i) {
    const int choice = static_cast<int>(random() % 6);
    Step step{Step::Insert, nullptr, i};
    std::string name = prefix + std::to_string(i);
    std::size_t which = live.empty() ? 0 : random() % live.size();
    if (choice == 4 && !live.empty()) {
      name = live[which].first;
      step = {Step::Modify, nullptr, live[which].second + 1000};
    } else if (choice == 5 && live.size() > 2) {
      name = live[which].first;
      step = {Step::Delete, nullptr, 0};
    }
    step.name = name.c_str();
    pipe.Say(TItemsModel::BeginLine(name, After(step)));
    try {
      Post(*process, step);
    } catch (const kiln::EKilnEngineError& error) {
      pipe.Say(TItemsModel::EndLine(name, false));
      if (TornRead(error, strict)) continue;
      std::fprintf(stderr, "writer %s: %s\n", prefix.c_str(), error.what());
      return false;
    }
    pipe.Say(TItemsModel::EndLine(name, true));
    if (step.kind == Step::Insert) live.emplace_back(name, i);
    if (step.kind == Step::Modify) live[which].second = step.count;
    if (step.kind == Step::Delete) live.erase(live.begin() + static_cast<std::ptrdiff_t>(which));
  }
  return true;
}

// Walks the table until stopped; every record's note must match its count.
bool ReadUntilStopped(const std::string& directory, const std::string& stop_file) {
  TItemsProcess process(directory, {.strict = true});
  while (!fs::exists(stop_file)) {
    for (const auto& [name, item] : process.ReadAll()) {
      if (item.note == NoteOf(name, item.count)) continue;
      std::fprintf(stderr, "reader: %s has count %lld and note \"%s\"\n", name.c_str(),
                   static_cast<long long>(item.count), item.note.c_str());
      return false;
    }
  }
  return true;
}

TEST_F(TableCrash, KilledWritersLoseNoReportedPost) {
  const int kills = EnvNumber("KILN_CRASH_KILLS", 12);
  FreshTable();
  const std::string stop_file = (dir_.Path() / "stop").string();
  TReportPipe pipe;
  TItemsModel model;
  const pid_t survivor = ForkChild([&] { return WriteUntilKilled(dir_.Str(), pipe, "s", 1, stop_file, true); });
  const pid_t reader = ForkChild([&] { return ReadUntilStopped(dir_.Str(), stop_file); });
  std::mt19937 random(42);
  for (int k = 0; k < kills; ++k) {
    const pid_t victim = ForkChild(
        [&] { return WriteUntilKilled(dir_.Str(), pipe, "k" + std::to_string(k) + "_", 100 + k, stop_file, false); });
    const auto alive = std::chrono::microseconds(2'000 + random() % 40'000);
    for (auto until = std::chrono::steady_clock::now() + alive; std::chrono::steady_clock::now() < until;)
      pipe.Drain(model, 1);
    ::kill(victim, SIGKILL);
    ASSERT_EQ(WaitChild(victim), -SIGKILL) << "writer " << k << " ended before it was killed";
    pipe.Drain(model);
  }
  std::ofstream(stop_file).put('x');
  EXPECT_EQ(WaitChild(survivor), 0) << "the writer that was not killed failed";
  EXPECT_EQ(WaitChild(reader), 0) << "the reader saw a record whose note does not match";
  pipe.CloseWriteEnd();
  pipe.Drain(model);
  fs::remove(stop_file);
  std::printf("%d writers killed; %zu posts reported done, %zu under way when their writer died\n", kills,
              model.CommittedCount(), model.UnderWayCount());
  ExpectTable(model, std::to_string(kills) + " writers killed");
  ExpectNoLockLeft();
}

}  // namespace
}  // namespace kilntool::test
