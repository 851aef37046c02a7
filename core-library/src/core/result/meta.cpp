/*
 * Builds the `meta` value of a result and writes it as one JSON object. Meta::make prefixes the
 * version with the tool name and stores the caller's fields. with_attempts, which can only be
 * called on an rvalue, then attaches the observed attempts. write_json emits members in a fixed
 * order and leaves out optional members that are absent.
 */
#include "core/result/meta.h"

#include <utility>

namespace velquorin::core::result::meta {

// Each side is written by batch::write_json, which gives "max" or a number.
void write_json(json::Writer& w, const BatchWarning& b) {
  w.begin_object();
  w.key("tuned_for");
  batch::write_json(w, b.tuned_for);
  w.key("running");
  batch::write_json(w, b.running);
  w.end_object();
}

Meta Meta::make(std::string_view version, std::string question_sha256, std::string url,
                std::string model, std::optional<Usage> usage, Fields fields) {
  Meta m;
  // Example: version "0.1.2" gives the tool string "velquorin 0.1.2".
  m.tool_ = "velquorin ";
  m.tool_.append(version);
  m.question_sha256_ = std::move(question_sha256);
  m.url_ = std::move(url);
  m.model_ = std::move(model);
  m.usage_ = usage;
  m.fields_ = std::move(fields);
  return m;
}

Meta Meta::with_attempts(std::vector<attempt::AttemptObservation> attempts) && {
  // An empty list keeps whatever attempts the Meta already held. A non-empty list replaces them
  // and does not append.
  if (!attempts.empty()) attempts_ = std::move(attempts);
  return std::move(*this);
}

void write_json(json::Writer& w, const Meta& m) {
  const Fields& f = m.fields();
  w.begin_object();
  w.key("tool");
  w.string(m.tool());
  w.key("question_sha256");
  w.string(m.question_sha256());
  w.key("url");
  w.string(m.url());
  w.key("model");
  w.string(m.model());
  // Usage is optional. When it is absent the "usage" key is skipped entirely, never written as
  // null.
  if (m.usage()) {
    w.key("usage");
    result::write_json(w, *m.usage());
  }
  w.key("requests_sent");
  w.unsigned_integer(f.requests_sent);
  w.key("cached");
  w.boolean(f.cached);
  w.key("requests");
  w.begin_array();
  // The requests array is always written, even when it is empty: [].
  for (const std::string& r : f.requests) w.string(r);
  w.end_array();
  w.key("failed_questions");
  w.unsigned_integer(f.failed_questions);
  if (f.profile_warning) {
    w.key("profile_warning");
    profile_warning::write_json(w, *f.profile_warning);
  }
  if (f.batch_setting) {
    w.key("batch_setting");
    batch::write_json(w, *f.batch_setting);
  }
  if (f.batch_warning) {
    w.key("batch_warning");
    write_json(w, *f.batch_warning);
  }
  if (f.context_sha256) {
    w.key("context_sha256");
    w.string(*f.context_sha256);
  }
  // Attempts are left out when there are none, unlike requests, which always appear.
  if (!m.attempts().empty()) {
    w.key("attempts");
    w.begin_array();
    for (const auto& a : m.attempts()) attempt::write_json(w, a);
    w.end_array();
  }
  w.end_object();
}

}  // namespace velquorin::core::result::meta
