// TRecordReader: how evaluation reads the columns of the current record.
//
// Given a column token (its field number set by the verifier's resolver), the
// reader stores the field's value and null flag in the token: String fields as
// text with size = length + 1, Memo and BLOB fields whole as zero-terminated text
// (a NULL Memo reads as an empty text of size 1), other types in native form.
//
// Thread-safety: a reader serves one evaluation at a time.
#pragma once

namespace kiln {

struct TExpToken;

class TRecordReader {
 public:
  virtual ~TRecordReader() = default;
  virtual void ReadColumn(TExpToken& column) = 0;
};

}  // namespace kiln
