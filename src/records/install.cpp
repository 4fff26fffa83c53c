/*
 * Writes Install member by member but reads it through InstallForm's field table, so a new member
 * has to be added in both.
 */
#include "records/install.hpp"

namespace palvorin::records {

void Codec<Install>::write(JsonWriter& w, const Install& v) {
  w.begin_object();
  w.field_str("installId", v.installId);
  w.field_str("token", v.token);
  w.field_str("server", v.server);
  if (v.email) w.field_str("email", *v.email);
  if (v.relogin) w.field_str("relogin", *v.relogin);
  if (v.swiss) w.field_str("swiss", *v.swiss);
  if (v.swissOffered) w.field_bool("swissOffered", true);
  w.end_object();
}

Install Codec<Install>::read(JsonSource& s) {
  // Slicing to the base loses nothing: InstallForm adds no members.
  return Codec<InstallForm>::read(s);
}

}  // namespace palvorin::records
