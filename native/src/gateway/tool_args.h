// The argument records of the local tools and the weather service's reply records, as the
// JSON reader reads them. Every argument field is optional: defaults belong to the tools.
#pragma once

#include "core/json_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peld::gateway {

// An absent field stays nullopt, so a tool can tell an argument that was left out from one given
// as an empty string or as zero.
template <class T>
using Opt = std::optional<T>;

struct GetWeatherArgs {
  Opt<std::string> location;
};
// The level is signed and the record sets no range, so -5 or 300 both fit; a tool has to bound it
// before use. The mute field is text rather than a bool, so it must be compared as a string.
struct SetVolumeArgs {
  Opt<std::int32_t> level;
  Opt<std::string> mute;
};
struct CreateNoteArgs {
  Opt<std::string> title;
  Opt<std::string> body;
};
struct SearchNotesArgs {
  Opt<std::string> query;
};
struct GetSystemInfoArgs {
  Opt<std::string> info_type;
};
// The due date stays the text that was given; turning it into a time is left to the code that uses
// the record.
struct CreateReminderArgs {
  Opt<std::string> name;
  Opt<std::string> due_date;
  Opt<std::string> list;
};
struct ListRemindersArgs {
  Opt<std::string> list;
};
// Minutes and seconds are separate optional amounts and nothing here adds them up: 1 and 30 stay
// two values, not 90 seconds. Both are unsigned 64-bit, so minutes * 60 wraps once minutes passes
// about 3.07e17.
struct SetTimerArgs {
  Opt<std::uint64_t> minutes;
  Opt<std::uint64_t> seconds;
  Opt<std::string> label;
};
// Either field may be present without the other, and so may both or neither; code using the record
// has to cover all four cases.
struct OpenMapsArgs {
  Opt<std::string> query;
  Opt<std::string> destination;
};
struct MediaControlArgs {
  Opt<std::string> action;
};
struct OpenUrlArgs {
  Opt<std::string> url;
};
struct ShowNotificationArgs {
  Opt<std::string> title;
  Opt<std::string> message;
};
struct OpenApplicationArgs {
  Opt<std::string> name;
};

// Only the country and admin1 can be told apart as missing. The coordinates start at 0 so that a
// fresh record holds defined values, but 0, 0 is also a real position and cannot serve as a sign
// of "not found".
struct GeoResult {
  std::string name;
  Opt<std::string> country;
  Opt<std::string> admin1;
  double latitude = 0;
  double longitude = 0;
};
// A reply without a list (nullopt) differs from one with an empty list; both must be ruled out
// before the first result is taken.
struct GeoResponse {
  Opt<std::vector<GeoResult>> results;
};
// The members carry no units, and the zeros are only starting values: a reading of 0 is valid too.
// The weather code is an integer, unlike the three measurements.
struct WeatherCurrent {
  double temperature_2m = 0;
  double relative_humidity_2m = 0;
  double wind_speed_10m = 0;
  std::int32_t weather_code = 0;
};
struct WeatherResponse {
  WeatherCurrent current;
};

using json::field;
using json::Record;

// The pointer parameter is unnamed and never read: its type alone picks the overload, so a null
// pointer of the right type will do. The record is a function-local static, built once on the
// first call even when threads race, and later calls return the same object.
inline const Record<GetWeatherArgs>& json_record(const GetWeatherArgs*) {
  static const Record<GetWeatherArgs> r{"GetWeatherArgs", {field("location", &GetWeatherArgs::location)}};
  return r;
}
// Each entry ties a JSON key to a member by hand. Renaming the member leaves the key as it was,
// and changing the key changes what callers must send.
inline const Record<SetVolumeArgs>& json_record(const SetVolumeArgs*) {
  static const Record<SetVolumeArgs> r{
      "SetVolumeArgs", {field("level", &SetVolumeArgs::level), field("mute", &SetVolumeArgs::mute)}};
  return r;
}
inline const Record<CreateNoteArgs>& json_record(const CreateNoteArgs*) {
  static const Record<CreateNoteArgs> r{
      "CreateNoteArgs", {field("title", &CreateNoteArgs::title), field("body", &CreateNoteArgs::body)}};
  return r;
}
inline const Record<SearchNotesArgs>& json_record(const SearchNotesArgs*) {
  static const Record<SearchNotesArgs> r{"SearchNotesArgs", {field("query", &SearchNotesArgs::query)}};
  return r;
}
inline const Record<GetSystemInfoArgs>& json_record(const GetSystemInfoArgs*) {
  static const Record<GetSystemInfoArgs> r{"GetSystemInfoArgs", {field("info_type", &GetSystemInfoArgs::info_type)}};
  return r;
}
inline const Record<CreateReminderArgs>& json_record(const CreateReminderArgs*) {
  static const Record<CreateReminderArgs> r{"CreateReminderArgs",
                                            {field("name", &CreateReminderArgs::name),
                                             field("due_date", &CreateReminderArgs::due_date),
                                             field("list", &CreateReminderArgs::list)}};
  return r;
}
inline const Record<ListRemindersArgs>& json_record(const ListRemindersArgs*) {
  static const Record<ListRemindersArgs> r{"ListRemindersArgs", {field("list", &ListRemindersArgs::list)}};
  return r;
}
// The member pointers also carry the types, so changing a member's type in SetTimerArgs changes
// what its entry here describes.
inline const Record<SetTimerArgs>& json_record(const SetTimerArgs*) {
  static const Record<SetTimerArgs> r{"SetTimerArgs",
                                      {field("minutes", &SetTimerArgs::minutes),
                                       field("seconds", &SetTimerArgs::seconds), field("label", &SetTimerArgs::label)}};
  return r;
}
inline const Record<OpenMapsArgs>& json_record(const OpenMapsArgs*) {
  static const Record<OpenMapsArgs> r{
      "OpenMapsArgs", {field("query", &OpenMapsArgs::query), field("destination", &OpenMapsArgs::destination)}};
  return r;
}
inline const Record<MediaControlArgs>& json_record(const MediaControlArgs*) {
  static const Record<MediaControlArgs> r{"MediaControlArgs", {field("action", &MediaControlArgs::action)}};
  return r;
}
inline const Record<OpenUrlArgs>& json_record(const OpenUrlArgs*) {
  static const Record<OpenUrlArgs> r{"OpenUrlArgs", {field("url", &OpenUrlArgs::url)}};
  return r;
}
inline const Record<ShowNotificationArgs>& json_record(const ShowNotificationArgs*) {
  static const Record<ShowNotificationArgs> r{
      "ShowNotificationArgs",
      {field("title", &ShowNotificationArgs::title), field("message", &ShowNotificationArgs::message)}};
  return r;
}
inline const Record<OpenApplicationArgs>& json_record(const OpenApplicationArgs*) {
  static const Record<OpenApplicationArgs> r{"OpenApplicationArgs", {field("name", &OpenApplicationArgs::name)}};
  return r;
}
// A member added to GeoResult needs an entry here as well; without one it is not part of the
// record and keeps its initial value.
inline const Record<GeoResult>& json_record(const GeoResult*) {
  static const Record<GeoResult> r{"GeoResult",
                                   {field("name", &GeoResult::name), field("country", &GeoResult::country),
                                    field("admin1", &GeoResult::admin1), field("latitude", &GeoResult::latitude),
                                    field("longitude", &GeoResult::longitude)}};
  return r;
}
inline const Record<GeoResponse>& json_record(const GeoResponse*) {
  static const Record<GeoResponse> r{"GeoResponse", {field("results", &GeoResponse::results)}};
  return r;
}
// These keys are the names in the service's reply, so they follow its spelling and not a naming
// style of this program.
inline const Record<WeatherCurrent>& json_record(const WeatherCurrent*) {
  static const Record<WeatherCurrent> r{"WeatherCurrent",
                                        {field("temperature_2m", &WeatherCurrent::temperature_2m),
                                         field("relative_humidity_2m", &WeatherCurrent::relative_humidity_2m),
                                         field("wind_speed_10m", &WeatherCurrent::wind_speed_10m),
                                         field("weather_code", &WeatherCurrent::weather_code)}};
  return r;
}
// The nesting follows the reply: in {"current": {"weather_code": 3}} the number belongs in
// current.weather_code, described by the WeatherCurrent record above.
inline const Record<WeatherResponse>& json_record(const WeatherResponse*) {
  static const Record<WeatherResponse> r{"WeatherResponse", {field("current", &WeatherResponse::current)}};
  return r;
}

}  // namespace peld::gateway
