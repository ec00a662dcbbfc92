// Local-time texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The current local time as "%Y-%m-%dT%H:%M:%S".
std::string time_local_iso();
// The local time of t in the same form.
std::string time_local_iso(time_t t);
// The local date of t as "%y%m%d".
std::string time_yymmdd(time_t t);
// Local midnight (mktime, daylight saving left to the library) of a date
// written "Jun  2 2020": month name, day, year, separated by runs of blanks.
// 0 for a text that is not of that form.
uint32_t time_from_build_date(const char* text);
