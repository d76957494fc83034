// The field classes an Arx data set makes for its text and decimal columns:
// TArxStringField (knows whether its column compares without regard to letter case)
// and TArxBCDField (knows whether it displays as currency).
//
// Owned by their data set; used on its thread.
#pragma once

#include "access/float_field.h"
#include "access/string_field.h"

namespace arx {

class TArxStringField : public kiln::TStringField {
 public:
  explicit TArxStringField(int size = 20) : kiln::TStringField(size) {}
  bool CaseInsensitive() const { return case_insensitive_; }
  void SetCaseInsensitive(bool on) { case_insensitive_ = on; }

 private:
  bool case_insensitive_ = false;
};

class TArxBCDField : public kiln::TBCDField {
 public:
  explicit TArxBCDField(int places = 4) : kiln::TBCDField(places) {}
  bool Currency() const { return currency_; }
  void SetCurrency(bool on) { currency_ = on; }

 private:
  bool currency_ = false;
};

}  // namespace arx
