// The SQL statements of the source queries of the data module, one line of text per
// line of the statement (leading blanks included), lines joined with "\n".
//
// The five emptiness conditions pick the general identifier row of a code: the row
// tied to no particular provider, provider class, insurance carrier, insurance
// category or facility. kQryPracIdStatement also requires an empty code: only the
// row that belongs to no code at all is the practice-level row; without that
// condition the first provider's own ID type 1 row would pass for it and every
// group-billing provider would take that provider's NPI.
#pragma once

namespace cxfix {

// Parameters typ (ID type), cod (code).
inline constexpr char kQryEdiIdStatement[] =
    "Select * From CXEDI_ID\n"
    "Where\n"
    " [ID Type] = :typ\n"
    " and Code = :cod\n"
    " and (([Provider Code] = '') or ([Provider Code] is null))\n"
    " and (([Provider Class] = '') or ([Provider Class] is null))\n"
    " and (([Insurance Code] = '') or ([Insurance Code] is null))\n"
    " and (([Ins Category] = '') or ([Ins Category] is null))\n"
    " and (([Facility Code] = '') or ([Facility Code] is null))";

// No parameters.
inline constexpr char kQryPracIdStatement[] =
    "Select * From CXEDI_ID\n"
    "Where\n"
    " [ID Type] = 1\n"
    " and ((Code = '') or (Code is null))\n"
    " and (([Provider Code] = '') or ([Provider Code] is null))\n"
    " and (([Provider Class] = '') or ([Provider Class] is null))\n"
    " and (([Insurance Code] = '') or ([Insurance Code] is null))\n"
    " and (([Ins Category] = '') or ([Ins Category] is null))\n"
    " and (([Facility Code] = '') or ([Facility Code] is null))";

// Parameter cod (code).
inline constexpr char kQryPracIdProvStatement[] =
    "Select * From CXEDI_ID\n"
    "Where\n"
    " [ID Type] = 1\n"
    " and Code = :cod\n"
    " and (([Provider Code] = '') or ([Provider Code] is null))\n"
    " and (([Provider Class] = '') or ([Provider Class] is null))\n"
    " and (([Insurance Code] = '') or ([Insurance Code] is null))\n"
    " and (([Ins Category] = '') or ([Ins Category] is null))\n"
    " and (([Facility Code] = '') or ([Facility Code] is null))";

// Parameter cod (insurance carrier code).
inline constexpr char kQryClinidexInsuranceStatement[] =
    "Select\n"
    " PrimaryClaimsPayerID\n"
    "From CXINS\n"
    "Where\n"
    " Code = :cod";

}  // namespace cxfix
