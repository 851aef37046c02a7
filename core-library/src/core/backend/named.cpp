// The built-in backend table, named lookup, choice and the key guard.
#include "core/backend/named.h"
#include "core/ascii.h"
#include "core/utf8.h"

#include <array>

namespace velquorin::core::backend::named {

namespace {

struct Row {
  std::string_view name;
  std::string_view url;
  std::span<const std::string_view> keys;
  std::string_view model;
  bool text_mode;
};

constexpr std::array<std::string_view, 2> kBriselKeys = {"BRISELCO_API_KEY", "BRISEL_API_KEY"};
constexpr std::array<std::string_view, 1> kOllamaKeys = {"OLLAMA_API_KEY"};
constexpr std::array<std::string_view, 1> kDolvenraKeys = {"DOLVENRA_API_KEY"};

// Table order fixes the list in the unknown-backend message and the order in
// which the key guard visits the built-ins.
constexpr std::array<Row, 3> kRows = {{
    {kBuiltInNames[0], "https://api.brisel.co/decisions/v1", kBriselKeys, "k4:free", false},
    {kBuiltInNames[1], "http://localhost:11434/v1", kOllamaKeys, "ferrun", true},
    {kBuiltInNames[2], kDefaultBaseAddress, kDolvenraKeys, kDefaultModel, false},
}};

// Built-in rows carry no request rate, so the copy always has 0; only a configured entry of the
// same name can add one.
Named to_named(const Row& row) {
  Named n;
  n.name = std::string(row.name);
  n.url = std::string(row.url);
  for (std::string_view k : row.keys) n.keys.emplace_back(k);
  n.model = std::string(row.model);
  n.requests_per_minute = 0;
  n.text_mode = row.text_mode;
  return n;
}

// Byte-exact comparison, so "Ollama" or "ollama " finds no row.
const Row* row_of(std::string_view name) noexcept {
  for (const Row& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The built-in row whose key variables hold `variable`.
const Row* owner_of(std::string_view variable) noexcept {
  // Returns the first row in table order that lists the variable; a variable that no built-in
  // lists gives null, which the key guard skips.
  for (const Row& row : kRows) {
    for (std::string_view k : row.keys) {
      if (k == variable) return &row;
    }
  }
  return nullptr;
}

}  // namespace

bool is_backend_name(std::string_view name) noexcept {
  constexpr std::size_t kMaxNameBytes = 32;
  // Bytes are checked one at a time, so any non-ASCII byte fails; "-" alone keeps the rule and
  // then simply finds no entry.
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name) {
    if (!(ascii::is_lower(c) || ascii::is_digit(c) || c == '-')) return false;
  }
  return true;
}

std::optional<Named> Named::built_in(std::string_view name) {
  if (const Row* row = row_of(name)) return to_named(*row);
  return std::nullopt;
}

std::vector<Named> built_ins() {
  std::vector<Named> out;
  for (const Row& row : kRows) out.push_back(to_named(row));
  return out;
}

std::expected<Named, BackendError> find(std::string_view name, std::span<const Named> configured) {
  // The rule is checked before any lookup, so a configured entry whose name breaks it can never be
  // found.
  if (!is_backend_name(name)) return std::unexpected(BackendError::of<BackendError::Kind::Name>());
  // The first configured entry of the name wins, and a configured built-in name shadows the table
  // row, bringing its rate along.
  for (const Named& entry : configured) {
    if (entry.name == name) return entry;
  }
  if (auto row = Named::built_in(name)) return *std::move(row);
  return std::unexpected(BackendError::unknown(std::string(name)));
}

std::expected<Choice, BackendError> choose(std::span<const Candidate> candidates,
                                           std::span<const Named> configured) {
  Choice choice;
  // Collected before the candidates are looked at, so every returned Choice, found or not, carries
  // the rated built-in entries that backend() searches for a bare address.
  for (const Named& entry : configured) {
    if (entry.requests_per_minute != 0 && row_of(entry.name) != nullptr) {
      choice.configured.push_back(entry);
    }
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // A named candidate ends the search even when its lookup fails and a later candidate would
    // succeed; its address, if any, is kept to override the entry's.
    if (c.name) {
      auto entry = find(*c.name, configured);
      if (!entry) return std::unexpected(std::move(entry).error());
      choice.found = true;
      choice.index = i;
      choice.named = *std::move(entry);
      choice.url = c.url;
      return choice;
    }
    // A candidate with only an address has no entry, so it gets no text mode and reads only the
    // default key variable.
    if (c.url) {
      choice.found = true;
      choice.index = i;
      choice.url = c.url;
      return choice;
    }
  }
  // When nothing is found, index stays 0 and url stays empty, so backend() resolves the default
  // address.
  return choice;
}

std::expected<Backend, BackendError> Choice::backend(std::optional<std::string_view> model,
                                                     std::string_view default_model) const {
  if (named) {
    const std::string_view address = url ? std::string_view(*url) : std::string_view(named->url);
    auto resolved = Backend::resolve(address, std::nullopt, model.value_or(named->model));
    // A resolve fault is returned unchanged before the entry's rate and text mode are copied in.
    if (!resolved) return resolved;
    resolved->requests_per_minute = named->requests_per_minute;
    resolved->text_mode = named->text_mode;
    return resolved;
  }
  const std::string_view chosen_model = model.value_or(default_model);
  std::optional<std::string_view> address;
  if (url) address = *url;
  // With no address, resolve receives none; the no-choice test shows the result is the default
  // address, so a configured rate for that built-in still applies.
  auto resolved = Backend::resolve(address, std::nullopt, chosen_model);
  if (!resolved) return resolved;
  // A bare address that is a built-in's own address takes the rate that the
  // configuration gives that built-in, but neither its text mode nor its
  // key variables: the user named an address, not the entry.
  for (const Named& entry : configured) {
    auto other = Backend::resolve(entry.url, std::nullopt, chosen_model);
    if (other && other->url == resolved->url) {
      resolved->requests_per_minute = entry.requests_per_minute;
      break;
    }
  }
  return resolved;
}

std::expected<void, BackendError> Choice::guard(const Backend& backend) const {
  const std::optional<std::string> host = Backend::host(backend.url.text());
  // A bare address or a default choice has no entry and reads only the general key variable, so
  // there is nothing to check.
  if (!host || !named) return {};
  const std::string target = comparable(*host);
  // Variables are visited in the entry's order and built-ins in table order, and the first clash
  // found is the error.
  for (const std::string& variable : named->keys) {
    const Row* owner = owner_of(variable);
    // A variable that no built-in lists, such as an entry's own key, may go to any host.
    if (owner == nullptr) continue;
    for (const Row& row : kRows) {
      // A built-in's own host is skipped, so its key may always reach it.
      if (row.name == owner->name) continue;
      auto other = Backend::resolve(row.url, std::nullopt, row.model);
      // A loopback service is on the user's own machine, where any key may go.
      if (!other || other->is_loopback()) continue;
      const std::optional<std::string> other_host = Backend::host(other->url.text());
      if (!other_host) continue;
      // Both hosts pass through comparable() first, so case, percent-escapes and trailing dots
      // cannot hide a built-in's host: "API.%42risel.CO.." becomes "api.brisel.co".
      if (comparable(*other_host) == target) {
        return std::unexpected(BackendError::key_guard(named->name, variable, owner->name, row.name));
      }
    }
  }
  return {};
}

std::vector<std::string> Choice::keys() const {
  // Without an entry only the general variable is read, even when the bare address is a built-in's
  // address.
  if (named) return named->keys;
  return {std::string(kDefaultKeyVariable)};
}

std::string percent_decoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The digits are looked up only when two more bytes follow; otherwise hi and lo are -1, so a
    // trailing "%" or "%4" is copied unchanged.
    const int hi = i + 2 < text.size() ? ascii::hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? ascii::hex_value(text[i + 2]) : -1;
    if (text[i] == '%' && hi >= 0 && lo >= 0) {
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits just used, so a decoded byte is never decoded again: "%25%34%31"
      // gives "%41".
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

std::string comparable(std::string_view host) {
  // Decoding runs first so escaped letters and dots are folded and trimmed too: "a%2e%2E" becomes
  // "a.." and then "a". The lossy step comes next because escapes can decode to invalid UTF-8.
  std::string out = ascii::lowered(utf8::lossy(percent_decoded(host)));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace velquorin::core::backend::named
