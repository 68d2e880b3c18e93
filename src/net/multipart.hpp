#pragma once
// A multipart/form-data body (file uploads).
//
//   vorn_net::MultipartForm form;
//   form.add_field("purpose", "batch");
//   form.add_file("file", "input.jsonl", "application/jsonl", bytes);
//   vorn_net::Request request{.method = "POST", .url = upload_url};
//   std::move(form).apply_to(request);          // body and Content-Type with the boundary
//
// Field names and file names are escaped as browsers do (`"` -> %22, CR -> %0D,
// LF -> %0A), so a name cannot end its header line or its quoted string early.

#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace vorn_net {

class MultipartForm {
 public:
  MultipartForm();  // with a random boundary
  explicit MultipartForm(std::string boundary);

  MultipartForm& add_field(std::string_view name, std::string_view value);
  MultipartForm& add_file(std::string_view name, std::string_view filename, std::string_view content_type,
                          std::string_view data);

  const std::string& boundary() const noexcept { return boundary_; }
  std::string content_type() const;
  // The whole body, closing delimiter included.
  std::string body() const;
  void apply_to(Request& request) &&;

 private:
  void open_part(std::string_view name);

  std::string boundary_;
  std::string parts_;
};

}  // namespace vorn_net
