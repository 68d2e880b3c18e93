/*
 * Scripts a Gemini fake on the member server. The constructor registers Gen AI and Vertex AI
 * routes for generating, streaming, counting tokens and model info, plus a token endpoint that
 * checks an RS256 JWT and routes for file upload, status and delete. Every handler shares one
 * State through a shared_ptr and locks its mutex; the setter methods change that State, so later
 * requests follow the new script. The Vertex routes wrap the same handlers in a bearer check, so a
 * Vertex test first needs a token from /token, which is verified against the key passed to
 * set_public_key. Free helpers build service accounts, usage blocks, replies and SSE pieces.
 */
#include "support/google_fake.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "pystyle/base64.hpp"

namespace vorn_test {

namespace {

// A file that cannot be opened yields an empty string.
std::string read_google_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// JWT segments omit base64 padding, so '=' is added up to a multiple of four; for example, a
// 10-character segment gets two.
std::string google_unbase64url(std::string text) {
  while (text.size() % 4 != 0) text += '=';
  return pystyle::urlsafe_b64decode(text);
}

// Whether `jwt` is an RS256 token signed by the key whose public half is `public_pem`.
bool google_verify_rs256(const std::string& jwt, const std::string& public_pem, Json& claims) {
  // The signing input is everything before the second dot (header.payload), which is what RS256
  // signs. Both JSON parses use allow_exceptions false, so malformed segments fail the is_object
  // checks instead of throwing.
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  const std::string signing_input = jwt.substr(0, second);
  const std::string signature = google_unbase64url(jwt.substr(second + 1));
  Json header = Json::parse(google_unbase64url(jwt.substr(0, first)), nullptr, false);
  claims = Json::parse(google_unbase64url(jwt.substr(first + 1, second - first - 1)), nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "RS256" || !claims.is_object()) return false;
  // A PEM that does not parse as a public key makes verification return false, so every token
  // request is rejected until a valid key is set.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_pem.data(), int(public_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // One-shot SHA-256 verification; only a return of 1 counts as a valid signature.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

// Returns the raw value of the first name= pair without percent-decoding, which is why the
// grant_type check compares against the encoded text. A missing name gives "". For example,
// "a=1&b=2" with "b" gives "2".
std::string google_form_value(const std::string& body, const std::string& name) {
  const std::string key = name + "=";
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find('&', at);
    const std::string pair = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (pair.rfind(key, 0) == 0) return pair.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

}  // namespace

TestServiceAccount make_test_service_account(const std::string& token_uri, const std::string& project) {
  char directory[] = "/tmp/vorn-google-sa-XXXXXX";
  if (!mkdtemp(directory)) throw std::runtime_error("cannot make a temporary directory");
  auto remove_directory = [](const std::string* path) {
    std::error_code ignored;
    std::filesystem::remove_all(*path, ignored);
    delete path;
  };
  // The custom deleter removes the whole tree, ignoring errors, and then frees the string.
  std::shared_ptr<const std::string> owned(new std::string(directory), remove_directory);
  const std::string key_file = std::string(directory) + "/key.pem";
  const std::string public_file = std::string(directory) + "/public.pem";
  const std::string command = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key_file +
                              " >/dev/null 2>&1 && openssl pkey -in " + key_file + " -pubout -out " + public_file +
                              " >/dev/null 2>&1";
  // If the command fails, owned goes out of scope as the exception leaves, which removes the
  // directory.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the openssl command failed");
  TestServiceAccount account;
  account.directory = std::move(owned);
  account.public_key_pem = read_google_file(public_file);
  account.info = {{"type", "service_account"},
                  {"project_id", project},
                  {"private_key_id", "key-1"},
                  {"private_key", read_google_file(key_file)},
                  {"client_email", "invoker@" + project + ".iam.gserviceaccount.com"},
                  {"client_id", "1234"},
                  {"token_uri", token_uri}};
  account.path = std::string(directory) + "/service-account.json";
  std::ofstream(account.path) << account.info.dump(2);
  return account;
}

// The total adds prompt, candidates, thoughts and tool use but not cached; for example, (10, 5, 3,
// 4, 2) gives 20. The optional counts are written only when non-zero.
Json google_usage(std::int64_t prompt, std::int64_t candidates, std::int64_t thoughts, std::int64_t cached,
                  std::int64_t tool_use) {
  Json usage = {{"promptTokenCount", prompt}, {"candidatesTokenCount", candidates},
                {"totalTokenCount", prompt + candidates + thoughts + tool_use}};
  if (thoughts) usage["thoughtsTokenCount"] = thoughts;
  if (cached) usage["cachedContentTokenCount"] = cached;
  if (tool_use) usage["toolUsePromptTokenCount"] = tool_use;
  return usage;
}

// Builds a single candidate at index 0 with role "model". finishReason is omitted when empty,
// usageMetadata when usage is null, and modelVersion is always the same string.
Json google_reply(Json parts, std::string finish_reason, Json usage) {
  Json candidate = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
  if (!finish_reason.empty()) candidate["finishReason"] = finish_reason;
  Json reply = {{"candidates", Json::array({std::move(candidate)})}};
  if (!usage.is_null()) reply["usageMetadata"] = std::move(usage);
  reply["modelVersion"] = "gemini-test-001";
  return reply;
}

Json google_text_reply(const std::string& text) { return google_reply(Json::array({{{"text", text}}})); }

// Each chunk becomes one SSE event with CRLF line endings. Keeping one string per event lets
// FakeReply::sse send each one as its own chunk.
std::vector<std::string> google_sse(const std::vector<Json>& chunks) {
  std::vector<std::string> pieces;
  for (const auto& chunk : chunks) pieces.push_back("data: " + chunk.dump() + "\r\n\r\n");
  return pieces;
}

struct GoogleFake::State {
  mutable std::mutex mutex;
  std::vector<Json> replies{google_text_reply("Hello from the fake.")};
  std::size_t next_reply = 0;
  // Set by fail. It answers every generate and stream request until replies or stream clears it.
  std::optional<std::pair<int, Json>> failure;
  // Counts down by one per generate request. It is checked only after failure, and stream requests
  // ignore it.
  int failures_left = 0;
  int failure_status = 503;
  std::vector<Json> chunks{google_text_reply("Hello from the fake.")};
  bool cut = false;
  std::string public_key;
  int token_lifetime = 3600;
  int tokens_issued = 0;
  bool failing_uploads = false;
  int uploads = 0;
  std::vector<std::string> uploaded;
  std::vector<std::string> deleted;
  std::vector<int> status_reads;  // per upload
  std::chrono::milliseconds upload_delay{0};
  std::vector<std::chrono::steady_clock::time_point> upload_arrivals;
};

GoogleFake::GoogleFake(std::string model, std::string project, std::string location)
    : state_(std::make_shared<State>()) {
  auto state = state_;
  // Checks run in this order: persistent failure, countdown failures, an unparsable body (400,
  // using no reply), then the scripted replies. The cursor advances per request and the last reply
  // repeats; with three replies, request four and later get the third.
  FakeHandler generate = [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (state->failure) return FakeReply::json(state->failure->second, state->failure->first);
    if (state->failures_left > 0) {
      --state->failures_left;
      return FakeReply::json({{"error", {{"code", state->failure_status}, {"message", "busy"}, {"status", "UNAVAILABLE"}}}},
                             state->failure_status);
    }
    if (request.json().is_discarded()) return FakeReply::json({{"error", {{"code", 400}}}}, 400);
    Json reply = state->replies[std::min(state->next_reply, state->replies.size() - 1)];
    ++state->next_reply;
    return FakeReply::json(reply);
  };
  FakeHandler stream = [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (state->failure) return FakeReply::json(state->failure->second, state->failure->first);
    // The query must be exactly "alt=sse"; any extra parameter gets a 400.
    if (request.query != "alt=sse") return FakeReply::json({{"error", {{"code", 400}, {"message", "alt"}}}}, 400);
    auto reply = FakeReply::sse(google_sse(state->chunks));
    if (state->cut) {
      // Announces more than it sends, then drops the connection.
      std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 100000\r\n\r\n";
      // The body carries the same events as the normal path, so a client reads every event before
      // the connection ends short of the declared length.
      for (const auto& piece : google_sse(state->chunks)) raw += piece;
      return FakeReply::bytes(raw);
    }
    return reply;
  };
  // Reports a quarter of the dumped body's length, rounded down; for example, a 42-character dump
  // gives 10. It takes no lock because it reads no State.
  FakeHandler count = [](const RecordedRequest& request) {
    Json body = request.json();
    std::size_t characters = body.dump().size();
    return FakeReply::json({{"totalTokens", static_cast<std::int64_t>(characters / 4)}});
  };
  Json model_record = {{"name", "models/" + model}, {"inputTokenLimit", 1048576}, {"outputTokenLimit", 65536}};
  const std::string genai = "/v1beta/models/" + model;
  server.on("POST", genai + ":generateContent", generate);
  server.on("POST", genai + ":streamGenerateContent", stream);
  server.on("POST", genai + ":countTokens", count);
  server.on("GET", genai, FakeReply::json(model_record));
  const std::string vertex =
      "/v1/projects/" + project + "/locations/" + location + "/publishers/google/models/" + model;
  // Vertex AI answers only requests with the bearer token the token endpoint issued.
  auto with_token = [state](FakeHandler handler) {
    return FakeHandler([state, handler](const RecordedRequest& request) {
      const auto authorization = request.header("authorization").value_or("");
      // Only the prefix is compared. The number after it is not matched against tokens_issued, and
      // expires_in is not enforced here.
      if (authorization.rfind("Bearer fake-token-", 0) != 0) {
        return FakeReply::json({{"error", {{"code", 401}, {"message", "no token"}, {"status", "UNAUTHENTICATED"}}}}, 401);
      }
      return handler(request);
    });
  };
  server.on("POST", vertex + ":generateContent", with_token(generate));
  server.on("POST", vertex + ":streamGenerateContent", with_token(stream));
  server.on("POST", vertex + ":countTokens", with_token(count));
  server.on("GET", vertex, with_token(FakeHandler([model_record](const RecordedRequest&) {
              return FakeReply::json(model_record);
            })));

  // The token request needs the percent-encoded JWT-bearer grant_type and an assertion that
  // verifies; the claims are parsed but not examined. Tokens are issued as fake-token-1,
  // fake-token-2 and so on, with expires_in from set_token_lifetime.
  server.on("POST", "/token", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    Json claims;
    if (google_form_value(request.body, "grant_type") != "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer" ||
        !google_verify_rs256(google_form_value(request.body, "assertion"), state->public_key, claims)) {
      return FakeReply::json({{"error", "invalid_grant"}, {"error_description", "Invalid JWT Signature."}}, 400);
    }
    ++state->tokens_issued;
    return FakeReply::json({{"access_token", "fake-token-" + std::to_string(state->tokens_issued)},
                            {"expires_in", state->token_lifetime},
                            {"token_type", "Bearer"}});
  });

  // Kept so the start reply can give an upload URL carrying this server's port.
  auto self = &server;
  // Handles a two-step upload. The "start" command returns an upload URL with a sequential
  // upload_id, and any other command is treated as the data step. For example, the second start
  // gives upload_id=2 and its data step yields files/upload-2 in PROCESSING, sent after
  // upload_delay.
  server.on("POST", "/upload/v1beta/files", [state, self](const RecordedRequest& request) {
    const auto command = request.header("x-goog-upload-command").value_or("");
    if (command == "start") {
      std::lock_guard lock(state->mutex);
      const int number = ++state->uploads;
      return FakeReply::json(Json::object())
          .with_header("X-Goog-Upload-URL", self->url("/upload/v1beta/files?upload_id=" + std::to_string(number)))
          .with_header("X-Goog-Upload-Status", "active");
    }
    std::lock_guard lock(state->mutex);
    state->upload_arrivals.push_back(std::chrono::steady_clock::now());
    // The id is everything after the first '=' in the query.
    const std::string id = request.query.substr(request.query.find('=') + 1);
    const std::string name = "files/upload-" + id;
    state->uploaded.push_back(name);
    return FakeReply::json({{"file",
                             {{"name", name},
                              {"mimeType", request.header("content-type").value_or("")},
                              {"sizeBytes", std::to_string(request.body.size())},
                              {"uri", "https://generativelanguage.googleapis.com/v1beta/" + name},
                              {"state", "PROCESSING"}}}})
        .after(state->upload_delay);
  });
  // Status and delete routes exist only for upload-1 to upload-16, so names from later uploads get
  // the server's 404. Status reads ACTIVE, or FAILED with an error while fail_uploads(true) is in
  // effect.
  for (int index = 1; index <= 16; ++index) {
    const std::string name = "files/upload-" + std::to_string(index);
    server.on("GET", "/v1beta/" + name, [state, name](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      Json file = {{"name", name}, {"uri", "https://generativelanguage.googleapis.com/v1beta/" + name},
                   {"state", state->failing_uploads ? "FAILED" : "ACTIVE"}};
      if (state->failing_uploads) file["error"] = {{"code", 3}, {"message", "Unsupported file."}};
      return FakeReply::json(file);
    });
    server.on("DELETE", "/v1beta/" + name, [state, name](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      state->deleted.push_back(name);
      return FakeReply::json(Json::object());
    });
  }
}

void GoogleFake::reply(Json response) { replies({std::move(response)}); }

// Resets the cursor and clears a persistent failure, but leaves any failures_left from fail_next.
void GoogleFake::replies(std::vector<Json> responses) {
  std::lock_guard lock(state_->mutex);
  state_->replies = std::move(responses);
  state_->next_reply = 0;
  state_->failure.reset();
}

// Stays in effect until replies or stream is called.
void GoogleFake::fail(int status, Json body) {
  std::lock_guard lock(state_->mutex);
  state_->failure.emplace(status, std::move(body));
}

// Replaces any remaining count instead of adding to it; it affects generate requests only.
void GoogleFake::fail_next(int count, int status) {
  std::lock_guard lock(state_->mutex);
  state_->failures_left = count;
  state_->failure_status = status;
}

// Also clears a persistent failure, the same way replies does.
void GoogleFake::stream(std::vector<Json> chunks, bool cut) {
  std::lock_guard lock(state_->mutex);
  state_->chunks = std::move(chunks);
  state_->cut = cut;
  state_->failure.reset();
}

void GoogleFake::set_public_key(std::string pem) {
  std::lock_guard lock(state_->mutex);
  state_->public_key = std::move(pem);
}

void GoogleFake::fail_uploads(bool failing) {
  std::lock_guard lock(state_->mutex);
  state_->failing_uploads = failing;
}

void GoogleFake::set_token_lifetime(int seconds) {
  std::lock_guard lock(state_->mutex);
  state_->token_lifetime = seconds;
}

std::vector<RecordedRequest> GoogleFake::generate_requests() const {
  std::vector<RecordedRequest> found;
  // Matches by substring, so it picks up both Gen AI and Vertex paths, including requests that
  // were answered with errors.
  for (auto& request : server.requests()) {
    if (request.path.find(":generateContent") != std::string::npos ||
        request.path.find(":streamGenerateContent") != std::string::npos) {
      found.push_back(request);
    }
  }
  return found;
}

std::vector<Json> GoogleFake::generate_bodies() const {
  std::vector<Json> bodies;
  for (auto& request : generate_requests()) bodies.push_back(request.json());
  return bodies;
}

std::vector<RecordedRequest> GoogleFake::token_requests() const {
  std::vector<RecordedRequest> found;
  // Includes rejected token requests.
  for (auto& request : server.requests()) {
    if (request.path == "/token") found.push_back(request);
  }
  return found;
}

std::vector<std::string> GoogleFake::uploaded_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploaded;
}

std::vector<std::string> GoogleFake::deleted_files() const {
  std::lock_guard lock(state_->mutex);
  return state_->deleted;
}

void GoogleFake::set_upload_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->upload_delay = delay;
}

std::vector<std::chrono::steady_clock::time_point> GoogleFake::upload_arrivals() const {
  std::lock_guard lock(state_->mutex);
  return state_->upload_arrivals;
}

}  // namespace vorn_test
