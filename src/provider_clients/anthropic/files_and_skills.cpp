// The Files and Skills interfaces of the beta namespace.

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/multipart.hpp"
#include "provider_clients/anthropic/async_anthropic.hpp"
#include "provider_clients/anthropic/client_state.hpp"

namespace provider_clients::anthropic {

namespace {

// The value sent as the `anthropic-beta` header on every Files request; each call turns it into an
// owned string for the optional header argument of `request`.
constexpr std::string_view kFilesBeta = "files-api-2025-04-14";
// Likewise the `anthropic-beta` value for every Skills and skill-version request.
constexpr std::string_view kSkillsBeta = "skills-2025-10-02";

// A skill upload: every file as a "files[]" part, then the further fields.
void anthropic_skill_form(vorn_net::Request& request, const std::vector<SkillFile>& files, const Json& fields) {
  // A null `fields` means there are no further fields; any other non-object, such as an array or a
  // number, is refused before the request is touched.
  if (!fields.is_null() && !fields.is_object()) throw std::invalid_argument("skill fields must be a mapping");
  vorn_net::MultipartForm form;
  for (const auto& file : files) {
    // The suffix test is case-sensitive: "skill.zip" is sent as application/zip, while "SKILL.ZIP"
    // and names shorter than four characters are sent as application/octet-stream.
    const bool is_zip = file.filename.size() >= 4 && file.filename.compare(file.filename.size() - 4, 4, ".zip") == 0;
    form.add_file("files[]", file.filename, is_zip ? "application/zip" : "application/octet-stream", file.data);
  }
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      // Null entries are left out of the form rather than sent as the text "null".
      if (value.is_null()) continue;
      // Strings go as their own text, and every other value goes as its JSON text: true becomes
      // "true" and {"a":1} becomes {"a":1}.
      form.add_field(key, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  // The form is consumed here and becomes the body of a request that `request` built without one.
  std::move(form).apply_to(request);
}

std::string anthropic_page_query(const std::optional<std::string>& page) {
  // With no page token, only the beta flag is sent: "?beta=true".
  if (!page) return "?beta=true";
  // query_string already begins with "?", so the flag is joined with "&"; a plain token "p2" gives
  // "?page=p2&beta=true".
  return detail::query_string(Json{{"page", *page}}) + "&beta=true";
}

}  // namespace

// An empty mime_type falls back to application/octet-stream; the request is built with a null body
// and then receives a form with the single "file" part.
boost::asio::awaitable<Json> Files::upload(std::string filename, std::string data, std::string mime_type) {
  auto request = state_->request("POST", "/v1/files?beta=true", nullptr, "application/json", std::string(kFilesBeta));
  vorn_net::MultipartForm form;
  form.add_file("file", filename, mime_type.empty() ? "application/octet-stream" : mime_type, data);
  std::move(form).apply_to(request);
  co_return co_await state_->send_for_json(std::move(request));
}

// Follows the listing page by page and returns the files of all pages in the order they arrived.
boost::asio::awaitable<std::vector<Json>> Files::list() {
  std::vector<Json> files;
  std::set<std::string> seen_cursors;
  Json query = Json::object();
  for (;;) {
    query["beta"] = true;
    // The first round sends only the beta flag; each later round also carries after_id, set from
    // the previous page.
    auto request = state_->request("GET", "/v1/files" + detail::query_string(query), nullptr, "application/json",
                                 std::string(kFilesBeta));
    Json page = co_await state_->send_for_json(std::move(request));
    auto data = page.find("data");
    // A page without a "data" array ends the whole listing with an error, and the files already
    // collected are dropped.
    if (data == page.end() || !data->is_array()) state_->raise_connection_error("The file listing has no data list.");
    for (auto& file : *data) files.push_back(file);
    auto has_more = page.find("has_more");
    // The listing stops when has_more is absent, is not a boolean, or is false.
    if (has_more == page.end() || !has_more->is_boolean() || !has_more->get<bool>()) break;
    auto last = page.find("last_id");
    // An absent or empty last_id also stops it, because there would be no cursor to pass on.
    if (last == page.end() || !last->is_string() || last->get<std::string>().empty()) break;
    // A page that moves the cursor nowhere would repeat forever.
    if (!seen_cursors.insert(last->get<std::string>()).second) break;
    // A page ending with last_id "file_9" makes the next request carry after_id=file_9.
    query["after_id"] = *last;
  }
  co_return files;
}

boost::asio::awaitable<Json> Files::retrieve_metadata(std::string file_id) {
  auto request = state_->request("GET", "/v1/files/" + detail::path_segment(file_id) + "?beta=true",
                                 nullptr, "application/json", std::string(kFilesBeta));
  co_return co_await state_->send_for_json(std::move(request));
}

// Asks for application/binary and returns the raw body without parsing it.
boost::asio::awaitable<std::string> Files::download(std::string file_id) {
  auto request = state_->request("GET", "/v1/files/" + detail::path_segment(file_id) + "/content?beta=true",
                                 nullptr, "application/binary", std::string(kFilesBeta));
  co_return co_await state_->send_for_body(std::move(request));
}

boost::asio::awaitable<Json> Files::delete_(std::string file_id) {
  auto request = state_->request("DELETE", "/v1/files/" + detail::path_segment(file_id) + "?beta=true",
                                 nullptr, "application/json", std::string(kFilesBeta));
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Skills::create(std::vector<SkillFile> files, Json fields) {
  auto request = state_->request("POST", "/v1/skills?beta=true", nullptr, "application/json", std::string(kSkillsBeta));
  anthropic_skill_form(request, files, fields);
  co_return co_await state_->send_for_json(std::move(request));
}

// Fetches one page only, unlike Files::list; the caller passes the next page token itself.
boost::asio::awaitable<Json> Skills::list(std::optional<std::string> page) {
  auto request = state_->request("GET", "/v1/skills" + anthropic_page_query(page), nullptr, "application/json",
                                 std::string(kSkillsBeta));
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Skills::retrieve(std::string skill_id) {
  auto request = state_->request("GET", "/v1/skills/" + detail::path_segment(skill_id) + "?beta=true",
                                 nullptr, "application/json", std::string(kSkillsBeta));
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> Skills::delete_(std::string skill_id) {
  auto request = state_->request("DELETE", "/v1/skills/" + detail::path_segment(skill_id) + "?beta=true",
                                 nullptr, "application/json", std::string(kSkillsBeta));
  co_return co_await state_->send_for_json(std::move(request));
}

boost::asio::awaitable<Json> SkillVersions::list(std::string skill_id, std::optional<std::string> page) {
  auto request =
      state_->request("GET", "/v1/skills/" + detail::path_segment(skill_id) + "/versions" + anthropic_page_query(page),
                      nullptr, "application/json", std::string(kSkillsBeta));
  co_return co_await state_->send_for_json(std::move(request));
}

// Like Skills::create, but the form is posted under the encoded id of an existing skill.
boost::asio::awaitable<Json> SkillVersions::create(std::string skill_id, std::vector<SkillFile> files, Json fields) {
  auto request = state_->request("POST", "/v1/skills/" + detail::path_segment(skill_id) + "/versions?beta=true",
                                 nullptr, "application/json", std::string(kSkillsBeta));
  anthropic_skill_form(request, files, fields);
  co_return co_await state_->send_for_json(std::move(request));
}

// Each id is encoded on its own, so a "/" in either one cannot add a path level, and an empty, "."
// or ".." id throws before any request is made; the version comes first among the arguments but
// second in the path.
boost::asio::awaitable<Json> SkillVersions::retrieve(std::string version, std::string skill_id) {
  const std::string path =
      "/v1/skills/" + detail::path_segment(skill_id) + "/versions/" + detail::path_segment(version) + "?beta=true";
  auto request = state_->request("GET", path, nullptr, "application/json", std::string(kSkillsBeta));
  co_return co_await state_->send_for_json(std::move(request));
}

// Uses the same argument order and encoding as retrieve.
boost::asio::awaitable<Json> SkillVersions::delete_(std::string version, std::string skill_id) {
  const std::string path =
      "/v1/skills/" + detail::path_segment(skill_id) + "/versions/" + detail::path_segment(version) + "?beta=true";
  auto request = state_->request("DELETE", path, nullptr, "application/json", std::string(kSkillsBeta));
  co_return co_await state_->send_for_json(std::move(request));
}

}  // namespace provider_clients::anthropic
