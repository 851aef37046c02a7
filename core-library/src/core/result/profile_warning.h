// The warning that a question tuned for one backend profile runs under
// another.
#pragma once

#include <optional>

#include "core/backend_profile.h"
#include "core/json.h"

namespace velquorin::core::result::profile_warning {

struct ProfileWarning {
  backend_profile::ProfileName tuned_for;
  backend_profile::ProfileName running;

  // A warning only when both names are present and differ byte for byte.
  static std::optional<ProfileWarning> between(
      const std::optional<backend_profile::ProfileName>& tuned_for,
      const std::optional<backend_profile::ProfileName>& running);

  friend bool operator==(const ProfileWarning&, const ProfileWarning&) = default;
};

// {"tuned_for":A,"running":B}
void write_json(json::Writer& w, const ProfileWarning& p);

}  // namespace velquorin::core::result::profile_warning
