/*
 * Tests how TDataEngine raises errors. The cases cover messages built from a code and its context
 * fields, the positional parameter form, and clearing the context between errors. They also cover
 * pending file-failure and socket codes that attach to the next raised error, unknown codes,
 * separate contexts per thread, the errno mapping table, and RaiseCursorError. The Catch helper
 * runs a callable and returns the EKilnEngineError it throws, or marks the test failed if nothing
 * is thrown.
 */
#include "engine/core/data_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

namespace kiln {
namespace {

// If nothing is thrown, a default error is returned so that the assertions after the call still
// run.
EKilnEngineError Catch(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const EKilnEngineError& error) {
    return error;
  }
  ADD_FAILURE() << "nothing raised";
  return EKilnEngineError({});
}

TEST(RaiseError, BuildsMessageFromArgs) {
  TDataEngine engine;
  auto error = Catch([&] { engine.RaiseError(KILN_KEYVIOL, {.index = "ByCode", .table = "Provider"}); });
  // what() is the prefix "Kiln Engine Error # " plus the code, followed by the same text that
  // EngineErrorText returns.
  EXPECT_STREQ(error.what(), "Kiln Engine Error # 9729 Duplicate key found in the index 'ByCode' of the table 'Provider'");
  EXPECT_EQ(engine.EngineErrorText(KILN_KEYVIOL), "Duplicate key found in the index 'ByCode' of the table 'Provider'");
}

TEST(RaiseError, PositionalFormTakesParametersInOrder) {
  TDataEngine engine;
  auto error = Catch([&] {
    engine.RaiseError(KILN_INVALIDFILTER, "srv", 7, 2, "ev", "proc", "detail", "idx", "fld", "tbl", "db", "usr");
  });
  EXPECT_EQ(error.ErrServer(), "srv");
  EXPECT_EQ(error.ErrColumn(), 7u);
  EXPECT_EQ(error.ErrLine(), 2u);
  EXPECT_EQ(error.ErrEvent(), "ev");
  EXPECT_EQ(error.ErrProcedure(), "proc");
  EXPECT_EQ(error.ErrDetail(), "detail");
  EXPECT_EQ(error.ErrIndex(), "idx");
  EXPECT_EQ(error.ErrField(), "fld");
  EXPECT_EQ(error.ErrTable(), "tbl");
  EXPECT_EQ(error.ErrDatabase(), "db");
  EXPECT_EQ(error.ErrUser(), "usr");
}

// The first error's field must not leak into the second. EngineErrorText then formats even the
// other code's text with the latest context, which has table "Address" and an empty field.
TEST(RaiseError, ContextIsClearedBetweenErrors) {
  TDataEngine engine;
  Catch([&] { engine.RaiseError(KILN_REQDERR, {.field = "NPI", .table = "Provider"}); });
  auto second = Catch([&] { engine.RaiseError(KILN_EOF, {.table = "Address"}); });
  EXPECT_EQ(second.ErrField(), "");
  EXPECT_EQ(second.ErrTable(), "Address");
  EXPECT_EQ(engine.EngineErrorText(KILN_REQDERR), "A value must be provided for the field '' in the table 'Address'");
}

// MapOSError leaves a pending file-failure code. The next RaiseError attaches that code (11010
// here) and consumes it, so the second error carries 0.
TEST(RaiseError, PendingFileFailureIsConsumedByTheNextError) {
  TDataEngine engine;
  EXPECT_EQ(engine.MapOSError(ENOENT), KILN_OSENOENT);
  auto first = Catch([&] { engine.RaiseError(KILN_OSENOENT, {.table = "/data/Provider.dat"}); });
  EXPECT_EQ(first.FileFailureCode(), 11010u);
  EXPECT_EQ(first.what(), std::string("Kiln Engine Error # 11010 Table or backup file '/data/Provider.dat' does not exist"));
  auto second = Catch([&] { engine.RaiseError(KILN_EOF, {.table = "t"}); });
  EXPECT_EQ(second.FileFailureCode(), 0u);
}

TEST(RaiseError, UnknownCodeStillRaises) {
  TDataEngine engine;
  // 8707 has no known text, but an error is still thrown, with the generic message.
  auto error = Catch([&] { engine.RaiseError(8707); });
  EXPECT_STREQ(error.what(), "Kiln Engine Error # 8707 An unknown error occurred");
}

// Four threads each raise 500 errors with their own table name and check both ErrTable and what().
// Any context shared between threads would show up as a mismatch.
TEST(RaiseError, ConcurrentRaisersNeverMixContexts) {
  TDataEngine engine;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string table = "T" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        try {
          engine.RaiseError(KILN_EOF, {.table = table});
        } catch (const EKilnEngineError& e) {
          if (e.ErrTable() != table || e.what() != "Kiln Engine Error # 8706 End of table '" + table +
                                                        "' unexpectedly encountered")
            ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(MapOSError, ErrnoTable) {
  struct Case {
    int os_error;
    EngineErrorCode code;
  };
  // Several errno values share one code. For example, ENOENT and ENOTDIR both map to 11010, and
  // five values map to 11013.
  const Case cases[] = {{ENOENT, 11010}, {ENOTDIR, 11010}, {EMFILE, 11012}, {ENFILE, 11012}, {EACCES, 11013},
                        {EPERM, 11013},  {EEXIST, 11013},  {EBUSY, 11013},  {ETXTBSY, 11013}, {EBADF, 11014},
                        {ENOMEM, 11016}, {ENODEV, 11023},  {ENXIO, 11023},  {EXDEV, 11025},   {EIO, 11047},
                        {ENOSPC, 11047}};
  TDataEngine engine;
  for (const Case& c : cases) {
    EXPECT_EQ(engine.MapOSError(c.os_error), c.code) << c.os_error;
    // Each mapping also sets the pending file-failure code to the value it returns.
    EXPECT_EQ(engine.PendingFileFailureCode(), c.code);
  }
  // The form with no argument reads errno.
  errno = EACCES;
  EXPECT_EQ(engine.MapOSError(), 11013);
}

TEST(SocketFailure, StoresNumberAndRaisesSocketError) {
  TDataEngine engine;
  // The socket number 104 is kept and carried by the next engine error as SocketFailureCode.
  EXPECT_THROW(engine.SocketFailure(104), ESocketError);
  auto error = Catch([&] { engine.RaiseError(KILN_REMOTECOMMLOST, {.server = "srv"}); });
  EXPECT_EQ(error.SocketFailureCode(), 104u);
}

TEST(RaiseCursorError, ZeroDoesNothingOtherCodesNameTableAndDatabase) {
  TDataEngine engine;
  // A code of 0 means no error, so nothing is thrown.
  EXPECT_NO_THROW(RaiseCursorError(engine, 0, "Provider", "dbName"));
  auto error = Catch([&] { RaiseCursorError(engine, KILN_RECLOCKFAILED, "Provider", "dbName", "x"); });
  EXPECT_EQ(error.ErrTable(), "Provider");
  EXPECT_EQ(error.ErrDatabase(), "dbName");
  EXPECT_EQ(error.ErrDetail(), "x");
}

}  // namespace
}  // namespace kiln
