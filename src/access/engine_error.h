// Engine error codes, their names and messages, the error context, and the
// exception that carries them.
//
// Every failure the storage engine detects is one 16-bit code plus a context (names
// of the table, field, index, ... it concerns). The message of a code is a fixed text
// whose placeholders are filled from the context; EKilnEngineError copies code and
// context when it is created, so later errors never change it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "access/database_error.h"

namespace kiln {

using EngineErrorCode = std::uint16_t;

// Each constant must equal the code of its catalogue row in engine_error.cpp, because
// EngineErrorText and EngineErrorName look rows up by number. Codes 11299 to 11307 have rows and
// messages but no constant here.
inline constexpr EngineErrorCode KILN_BOF = 8705;
inline constexpr EngineErrorCode KILN_EOF = 8706;
inline constexpr EngineErrorCode KILN_KEYORRECDELETED = 8708;
inline constexpr EngineErrorCode KILN_NOCURRREC = 8709;
inline constexpr EngineErrorCode KILN_RECNOTFOUND = 8710;
inline constexpr EngineErrorCode KILN_ENDOFBLOB = 8711;
// Codes 8961 to 8965 report header, record, BLOB or index buffers of a table that read back
// corrupt.
inline constexpr EngineErrorCode KILN_HEADERCORRUPT = 8961;
inline constexpr EngineErrorCode KILN_FILECORRUPT = 8962;
inline constexpr EngineErrorCode KILN_MEMOCORRUPT = 8963;
inline constexpr EngineErrorCode KILN_INDEXCORRUPT = 8965;
// For these read and write failures, the table member fills the name of the table or backup file.
inline constexpr EngineErrorCode KILN_READERR = 9217;
inline constexpr EngineErrorCode KILN_WRITEERR = 9218;
// Every size and count limit here fills only the table name, except KILN_DATABASEFULL, which fills
// database.
inline constexpr EngineErrorCode KILN_RECTOOBIG = 9477;
inline constexpr EngineErrorCode KILN_TABLEFULL = 9479;
inline constexpr EngineErrorCode KILN_DATABASEFULL = 9480;
inline constexpr EngineErrorCode KILN_INTERNALLIMIT = 9482;
inline constexpr EngineErrorCode KILN_INDEXLIMIT = 9487;
inline constexpr EngineErrorCode KILN_FLDLIMIT = 9492;
inline constexpr EngineErrorCode KILN_OPENBLOBLIMIT = 9494;
inline constexpr EngineErrorCode KILN_BLOBLIMIT = 9498;
// Key violation fills index and then table; the minimum, maximum and required errors fill field
// and then table.
inline constexpr EngineErrorCode KILN_KEYVIOL = 9729;
inline constexpr EngineErrorCode KILN_MINVALERR = 9730;
inline constexpr EngineErrorCode KILN_MAXVALERR = 9731;
inline constexpr EngineErrorCode KILN_REQDERR = 9732;
// Several of these definition templates name a field or index before the table, and the
// placeholders are filled in that order.
inline constexpr EngineErrorCode KILN_OUTOFRANGE = 9985;
inline constexpr EngineErrorCode KILN_PRIMARYKEYREDEFINE = 9993;
inline constexpr EngineErrorCode KILN_INVALIDBLOBOFFSET = 9998;
inline constexpr EngineErrorCode KILN_INVALIDFLDTYPE = 10000;
inline constexpr EngineErrorCode KILN_INVALIDVCHKSTRUCT = 10006;
inline constexpr EngineErrorCode KILN_INDEXNAMEREQUIRED = 10010;
inline constexpr EngineErrorCode KILN_INVALIDPASSWORD = 10015;
inline constexpr EngineErrorCode KILN_INVALIDINDEXNAME = 10022;
inline constexpr EngineErrorCode KILN_INVALIDIDXDESC = 10023;
inline constexpr EngineErrorCode KILN_INVALIDKEY = 10026;
inline constexpr EngineErrorCode KILN_INDEXEXISTS = 10027;
inline constexpr EngineErrorCode KILN_INVALIDBLOBLEN = 10029;
inline constexpr EngineErrorCode KILN_INVALIDBLOBHANDLE = 10030;
inline constexpr EngineErrorCode KILN_TABLEOPEN = 10031;
inline constexpr EngineErrorCode KILN_INVALIDFIELDNAME = 10038;
inline constexpr EngineErrorCode KILN_NOSUCHFILTER = 10050;
inline constexpr EngineErrorCode KILN_INVALIDFILTER = 10051;
// Codes 10221 to 10224 and the two transaction codes name the database; the other lock failures
// name the table.
inline constexpr EngineErrorCode KILN_LOCKREADLOCK = 10221;
inline constexpr EngineErrorCode KILN_LOCKREADUNLOCK = 10222;
inline constexpr EngineErrorCode KILN_LOCKWRITELOCK = 10223;
inline constexpr EngineErrorCode KILN_LOCKWRITEUNLOCK = 10224;
inline constexpr EngineErrorCode KILN_READLOCK = 10225;
inline constexpr EngineErrorCode KILN_READUNLOCK = 10226;
inline constexpr EngineErrorCode KILN_WRITELOCK = 10227;
inline constexpr EngineErrorCode KILN_WRITEUNLOCK = 10228;
inline constexpr EngineErrorCode KILN_TRANSLOCK = 10229;
inline constexpr EngineErrorCode KILN_TRANSUNLOCK = 10230;
inline constexpr EngineErrorCode KILN_LOCKED = 10241;
inline constexpr EngineErrorCode KILN_UNLOCKFAILED = 10242;
inline constexpr EngineErrorCode KILN_NEEDEXCLACCESS = 10253;
inline constexpr EngineErrorCode KILN_RECLOCKFAILED = 10258;
inline constexpr EngineErrorCode KILN_NOTSUFFTABLERIGHTS = 10498;
inline constexpr EngineErrorCode KILN_NOTABLOB = 10753;
// KILN_OSENOMEM has no placeholder, and KILN_OSUNKNOWN also prints file_failure_code.
inline constexpr EngineErrorCode KILN_OSENOENT = 11010;
inline constexpr EngineErrorCode KILN_OSEMFILE = 11012;
inline constexpr EngineErrorCode KILN_OSEACCES = 11013;
inline constexpr EngineErrorCode KILN_OSEBADF = 11014;
inline constexpr EngineErrorCode KILN_OSENOMEM = 11016;
inline constexpr EngineErrorCode KILN_OSENODEV = 11023;
inline constexpr EngineErrorCode KILN_OSENOTSAM = 11025;
// Also the fallback code that ErrorCodeOf returns for any exception that is not an
// EKilnEngineError.
inline constexpr EngineErrorCode KILN_OSUNKNOWN = 11047;
// Most remote codes end with the server address filled from the server member.
// KILN_REMOTECALLBACK's row has no message, so its text reads "An unknown error occurred".
inline constexpr EngineErrorCode KILN_REMOTECOMMLOST = 11276;
inline constexpr EngineErrorCode KILN_REMOTEENCRYPTREQ = 11277;
inline constexpr EngineErrorCode KILN_REMOTEUNKNOWN = 11279;
inline constexpr EngineErrorCode KILN_REMOTECONNECT = 11280;
inline constexpr EngineErrorCode KILN_REMOTENOLOGIN = 11281;
inline constexpr EngineErrorCode KILN_REMOTEMAXCONNECT = 11282;
inline constexpr EngineErrorCode KILN_REMOTEADDRESSBLOCK = 11283;
inline constexpr EngineErrorCode KILN_REMOTECALLBACK = 11284;
inline constexpr EngineErrorCode KILN_REMOTECALLBACKERR = 11285;
inline constexpr EngineErrorCode KILN_REMOTEVERSION = 11286;
inline constexpr EngineErrorCode KILN_REMOTEINVLOGIN = 11287;
inline constexpr EngineErrorCode KILN_REMOTENOTAUTH = 11288;
inline constexpr EngineErrorCode KILN_REMOTENOTADMIN = 11289;
inline constexpr EngineErrorCode KILN_REMOTEINVUSER = 11290;
inline constexpr EngineErrorCode KILN_REMOTENOUSER = 11291;
inline constexpr EngineErrorCode KILN_REMOTEDUPUSER = 11292;
inline constexpr EngineErrorCode KILN_REMOTEINVDB = 11293;
inline constexpr EngineErrorCode KILN_REMOTENODB = 11294;
inline constexpr EngineErrorCode KILN_REMOTEDUPDB = 11295;
inline constexpr EngineErrorCode KILN_REMOTEINVDBUSER = 11296;
inline constexpr EngineErrorCode KILN_REMOTENODBUSER = 11297;
inline constexpr EngineErrorCode KILN_REMOTEDUPDBUSER = 11298;
// All of these except the request error append the detail text after " - ".
inline constexpr EngineErrorCode KILN_REMOTEINVREQUEST = 11308;
inline constexpr EngineErrorCode KILN_IMPORTERROR = 11309;
inline constexpr EngineErrorCode KILN_EXPORTERROR = 11310;
inline constexpr EngineErrorCode KILN_LOADSTREAMERROR = 11312;
inline constexpr EngineErrorCode KILN_SAVESTREAMERROR = 11313;
inline constexpr EngineErrorCode KILN_TRIGGERERROR = 11314;
// KILN_SQLPARSE fills detail, line and column; KILN_SQLEXEC fills only detail.
inline constexpr EngineErrorCode KILN_SQLPARSE = 11949;
inline constexpr EngineErrorCode KILN_SQLEXEC = 11950;
inline constexpr EngineErrorCode KILN_OLDVERSION = 12035;
inline constexpr EngineErrorCode KILN_BADSIGNATURE = 12036;
inline constexpr EngineErrorCode KILN_SEARCHCOLREQD = 12292;
inline constexpr EngineErrorCode KILN_TABLEEXISTS = 13060;
// The compression failures have no placeholder.
inline constexpr EngineErrorCode KILN_COMPRESS = 15001;
inline constexpr EngineErrorCode KILN_UNCOMPRESS = 15002;
inline constexpr EngineErrorCode KILN_CANNOTLOADLDDRV = 15878;

// The context of the error being raised. Texts are kept to 255 characters.
struct EngineErrorContext {
  // Zero has no catalogue row, so a context left at its default formats as "Kiln Engine Error # 0
  // An unknown error occurred".
  EngineErrorCode code = 0;
  std::uint32_t file_failure_code = 0;    // engine code a failed OS file call was mapped to
  // No message template reads this value; callers reach it only through SocketFailureCode().
  std::uint32_t socket_failure_code = 0;  // socket error number reported by the remote layer
  // Each string fills the placeholders whose preceding wording names it, as chosen by
  // PlaceholderValue; detail fills those after " - " or inside "unknown error ('". Longer texts
  // are cut to 255 characters when the exception is built.
  std::string server, user, database, table, field, index, detail, procedure, event;
  // Printed as decimal numbers for the "at line %u, column %u" tails of KILN_INVALIDFILTER and
  // KILN_SQLPARSE.
  std::uint32_t line = 0, column = 0;
};

// The message of `code` with its placeholders filled from `context`, at most 254
// characters; "An unknown error occurred" for a code without a message.
std::string EngineErrorText(EngineErrorCode code, const EngineErrorContext& context);

// The code's name (for example "KILN_KEYVIOL"), or "" when it has none.
std::string EngineErrorName(EngineErrorCode code);

// Derives from EDatabaseError, so a handler for the general data-access error also catches engine
// failures. Its what() text is fixed at construction.
class EKilnEngineError : public EDatabaseError {
 public:
  // Message: "Kiln Engine Error # <code> <text>".
  explicit EKilnEngineError(const EngineErrorContext& context);

  // Every accessor reads the bounded copy, so ErrTable() and the others can return strings shorter
  // than those originally passed in.
  EngineErrorCode EngineCode() const { return context_.code; }
  std::uint32_t FileFailureCode() const { return context_.file_failure_code; }
  std::uint32_t SocketFailureCode() const { return context_.socket_failure_code; }
  const std::string& ErrServer() const { return context_.server; }
  const std::string& ErrUser() const { return context_.user; }
  const std::string& ErrDatabase() const { return context_.database; }
  const std::string& ErrTable() const { return context_.table; }
  const std::string& ErrField() const { return context_.field; }
  const std::string& ErrIndex() const { return context_.index; }
  const std::string& ErrDetail() const { return context_.detail; }
  const std::string& ErrProcedure() const { return context_.procedure; }
  const std::string& ErrEvent() const { return context_.event; }
  std::uint32_t ErrLine() const { return context_.line; }
  std::uint32_t ErrColumn() const { return context_.column; }
  // Returns the whole stored context, which EngineErrorText can render again.
  const EngineErrorContext& Context() const { return context_; }

 private:
  // A copy of the caller's context with its texts cut to 255 characters; its code is the one shown
  // in what().
  EngineErrorContext context_;
};

// The engine code of an EKilnEngineError; KILN_OSUNKNOWN (11047) for any other
// exception. Never throws.
EngineErrorCode ErrorCodeOf(const std::exception& error) noexcept;
// Rethrows a non-null pointer to classify it. A null pointer, or an exception not derived from
// std::exception, also gives KILN_OSUNKNOWN.
EngineErrorCode ErrorCodeOf(const std::exception_ptr& error) noexcept;

}  // namespace kiln
