// The names of the request codes, as the remote trace prints them.
//
// Thread-safety: pure function over a constant table.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiln {

// Codes are 16-bit values written at byte 21 of each request frame. Most of them step by 10 from
// their neighbours.
inline constexpr std::uint16_t REQUEST_CONNECTPARAMS = 0;
inline constexpr std::uint16_t REQUEST_PING = 1;
inline constexpr std::uint16_t REQUEST_RECONNECT = 10;
inline constexpr std::uint16_t REQUEST_LOGIN = 20;
inline constexpr std::uint16_t REQUEST_LOGOUT = 30;
inline constexpr std::uint16_t REQUEST_SESSIONPARAMS = 40;
// The requests of a table user.
inline constexpr std::uint16_t REQUEST_GETTABLENAMES = 50;
// The request carries the database name, followed by one keep-tables-open byte for servers at
// 41700 or above. The reply carries the int32 handle and a locking-disabled flag. The table-name,
// table-exists and transaction requests send this handle first.
inline constexpr std::uint16_t REQUEST_OPENDATADIR = 60;
// Carries the handle alone. The link clears its handle, counts and descriptions before sending it.
inline constexpr std::uint16_t REQUEST_CLOSEDATADIR = 70;
inline constexpr std::uint16_t REQUEST_ADDPASSWORD = 80;
inline constexpr std::uint16_t REQUEST_DELPASSWORD = 90;
inline constexpr std::uint16_t REQUEST_DELALLPASSWORDS = 100;
// Carries the handle and, for servers at 40600 or above, an int32 table count followed by each
// name.
inline constexpr std::uint16_t REQUEST_STARTTRANS = 110;
// Carries the handle, then end-transaction and flush as one-byte values.
inline constexpr std::uint16_t REQUEST_COMMITTRANS = 120;
// Carries the handle alone.
inline constexpr std::uint16_t REQUEST_ROLLBACKTRANS = 130;
inline constexpr std::uint16_t REQUEST_CREATECURSOR = 140;
inline constexpr std::uint16_t REQUEST_OPENCURSOR = 150;
inline constexpr std::uint16_t REQUEST_CLOSECURSOR = 160;
inline constexpr std::uint16_t REQUEST_FREECURSOR = 170;
inline constexpr std::uint16_t REQUEST_SETINDEXNAME = 180;
inline constexpr std::uint16_t REQUEST_SETTOBEGIN = 190;
inline constexpr std::uint16_t REQUEST_SETTOEND = 200;
inline constexpr std::uint16_t REQUEST_SETTORECNO = 210;
inline constexpr std::uint16_t REQUEST_SETTOCURSOR = 220;
inline constexpr std::uint16_t REQUEST_GETCURRECORD = 230;
inline constexpr std::uint16_t REQUEST_CLONECURRECORD = 240;
inline constexpr std::uint16_t REQUEST_GETNEXTRECORD = 250;
inline constexpr std::uint16_t REQUEST_GETPRIORRECORD = 260;
inline constexpr std::uint16_t REQUEST_APPENDRECORD = 270;
inline constexpr std::uint16_t REQUEST_MODIFYRECORD = 280;
inline constexpr std::uint16_t REQUEST_DELETERECORD = 290;
inline constexpr std::uint16_t REQUEST_CANCELRECORD = 300;
inline constexpr std::uint16_t REQUEST_FLUSHBUFFERS = 310;
inline constexpr std::uint16_t REQUEST_FLUSHOSBUFFERS = 320;
inline constexpr std::uint16_t REQUEST_REFRESH = 330;
inline constexpr std::uint16_t REQUEST_SETTOBOOKMARK = 340;
inline constexpr std::uint16_t REQUEST_FIND = 350;
inline constexpr std::uint16_t REQUEST_LOCATE = 360;
inline constexpr std::uint16_t REQUEST_SETRANGE = 370;
inline constexpr std::uint16_t REQUEST_RESETRANGE = 380;
inline constexpr std::uint16_t REQUEST_LOCKTABLE = 390;
inline constexpr std::uint16_t REQUEST_UNLOCKTABLE = 400;
inline constexpr std::uint16_t REQUEST_UNLOCKRECORD = 410;
inline constexpr std::uint16_t REQUEST_LOCKSEMAPHORE = 420;
inline constexpr std::uint16_t REQUEST_UNLOCKSEMAPHORE = 430;
inline constexpr std::uint16_t REQUEST_GETDATAHEADER = 440;
// Carries the handle and the table name, and the reply is one flag. REQUEST_GETTABLENAMES (50)
// sends only the handle; its reply is an int32 count and then that many names. The link refuses a
// count above a quarter of the payload size.
inline constexpr std::uint16_t REQUEST_TABLEEXISTS = 450;
// One above 450, off the step of 10 that the codes around it keep.
inline constexpr std::uint16_t REQUEST_TABLESIZE = 451;
inline constexpr std::uint16_t REQUEST_OPENBLOB = 640;
inline constexpr std::uint16_t REQUEST_FREEBLOB = 650;
inline constexpr std::uint16_t REQUEST_FREEALLBLOBS = 660;
inline constexpr std::uint16_t REQUEST_ADDEXPRFILTER = 720;
inline constexpr std::uint16_t REQUEST_ADDCALLBACKFILTER = 730;
inline constexpr std::uint16_t REQUEST_DROPFILTER = 740;
inline constexpr std::uint16_t REQUEST_ACTIVATEFILTER = 750;
inline constexpr std::uint16_t REQUEST_DEACTIVATEFILTER = 760;
inline constexpr std::uint16_t REQUEST_CALLBACKRESPONSE = 780;
// Record blocks.
inline constexpr std::uint16_t REQUEST_READNEXTRECORDBLOCK = 1270;
// The record-block codes run from 1270 to 1360 in steps of 10.
inline constexpr std::uint16_t REQUEST_READPRIORRECORDBLOCK = 1280;
inline constexpr std::uint16_t REQUEST_READFIRSTRECORDBLOCK = 1290;
inline constexpr std::uint16_t REQUEST_READLASTRECORDBLOCK = 1300;
inline constexpr std::uint16_t REQUEST_READABSOLUTERECORDBLOCK = 1310;
inline constexpr std::uint16_t REQUEST_READBOOKMARKRECORDBLOCK = 1320;
inline constexpr std::uint16_t REQUEST_REFRESHRECORDBLOCK = 1330;
inline constexpr std::uint16_t REQUEST_ADDRECORDBLOCK = 1340;
inline constexpr std::uint16_t REQUEST_UPDATERECORDBLOCK = 1350;
inline constexpr std::uint16_t REQUEST_DELETERECORDBLOCK = 1360;

// The name of `code` ("REQUEST_LOGIN"), or "" for a code without a name.
std::string_view RemoteRequestName(std::uint16_t code);

}  // namespace kiln
