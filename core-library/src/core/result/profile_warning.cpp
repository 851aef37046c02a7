/*
 * Makes a profile warning only when both the tuned-for and the running profile are known and their
 * names differ, and writes the warning as a two-member JSON object.
 */
#include "core/result/profile_warning.h"

namespace velquorin::core::result::profile_warning {

std::optional<ProfileWarning> ProfileWarning::between(
    const std::optional<backend_profile::ProfileName>& tuned_for,
    const std::optional<backend_profile::ProfileName>& running) {
  // The names are compared by their text. A missing name on either side means no warning.
  if (!tuned_for || !running || tuned_for->text() == running->text()) return std::nullopt;
  return ProfileWarning{*tuned_for, *running};
}

void write_json(json::Writer& w, const ProfileWarning& p) {
  w.begin_object();
  w.key("tuned_for");
  w.string(p.tuned_for.text());
  w.key("running");
  w.string(p.running.text());
  w.end_object();
}

}  // namespace velquorin::core::result::profile_warning
