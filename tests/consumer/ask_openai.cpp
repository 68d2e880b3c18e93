// A program of another project that uses the package as a user's program does: it asks one
// question through the OpenAI invoker and prints the answer. It links
// vorn_rizurodez::lm_openai alone (see the CMakeLists.txt beside it).
//
// The server is a loopback one in a thread of this program: it answers one request with a
// canned Responses reply and keeps what it was sent. The program then checks what the
// invoker sent and that no media library is mapped into the process (a program that only
// talks to a model must not load libvips, FFmpeg, libsoxr or PortAudio).
//
// Exit status 0 with the answer on standard output; 1 with the reason on standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vorn_rizurodez/lm_invoker/openai_lm_invoker.hpp"
#include "vorn_rizurodez/schema/lm_output.hpp"

namespace {

constexpr std::string_view kQuestion = "Where do rivers go?";

// A Responses reply with one text output.
constexpr std::string_view kReply = R"({"id":"resp_consumer","object":"response","created_at":1755000000,)"
                                    R"("status":"completed","model":"consumer-model","output":[{"type":"message",)"
                                    R"("id":"msg_consumer","status":"completed","role":"assistant","content":[)"
                                    R"({"type":"output_text","text":"Rivers run to the sea.","annotations":[]}]}],)"
                                    R"("usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":0},)"
                                    R"("output_tokens":6,"output_tokens_details":{"reasoning_tokens":0},)"
                                    R"("total_tokens":11}})";

// Serves one HTTP/1.1 request on 127.0.0.1 with kReply, from its own thread.
class OneReplyServer {
 public:
  OneReplyServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  // Unblocks an accept that no request reached, then waits for the thread.
  ~OneReplyServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  OneReplyServer(const OneReplyServer&) = delete;
  OneReplyServer& operator=(const OneReplyServer&) = delete;

  int port() const { return port_; }

  // The request line, headers and body it was sent; read after the call has ended.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::string received;
    std::array<char, 4096> buffer{};
    std::size_t wanted = std::string::npos;
    while (received.size() < wanted) {
      const ssize_t count = read(connection, buffer.data(), buffer.size());
      if (count <= 0) break;
      received.append(buffer.data(), static_cast<std::size_t>(count));
      const auto head_end = received.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        wanted = head_end + 4 + content_length(received.substr(0, head_end));
      }
    }
    request_ = received;
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(kReply.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kReply);
    std::size_t sent = 0;
    while (sent < response.size()) {
      const ssize_t count = write(connection, response.data() + sent, response.size() - sent);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
    close(connection);
  }

  static std::size_t content_length(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// File names of the media libraries mapped into this process.
std::set<std::string> mapped_media_libraries() {
  static constexpr std::array<std::string_view, 10> prefixes{"libvips",   "libavcodec", "libavformat", "libavutil",
                                                             "libavdevice", "libavfilter", "libswresample",
                                                             "libswscale", "libsoxr",    "libportaudio"};
  std::set<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    for (auto prefix : prefixes) {
      if (name.starts_with(prefix)) found.insert(name);
    }
  }
  return found;
}

}  // namespace

int main() {
  using vorn_rizurodez::lm_invoker::OpenAILMInvoker;
  try {
    std::optional<vorn_rizurodez::schema::LMOutput> output;
    std::string request;
    {
      OneReplyServer server;
      auto invoker = OpenAILMInvoker::create({
          .model_name = "consumer-model",
          .api_key = "consumer-key",
          .base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1",
      });
      boost::asio::io_context io;
      std::exception_ptr failure;
      boost::asio::co_spawn(io, invoker->invoke(std::string(kQuestion)),
                            [&](std::exception_ptr error, vorn_rizurodez::schema::LMOutput result) {
                              failure = error;
                              if (!error) output = std::move(result);
                            });
      io.run();
      if (failure) std::rethrow_exception(failure);
      request = server.request();
    }
    std::cout << output->text() << '\n';

    if (!request.starts_with("POST /v1/responses ") || request.find(kQuestion) == std::string::npos ||
        request.find("\"consumer-model\"") == std::string::npos) {
      std::cerr << "ask_openai: the server was not sent the question:\n" << request << '\n';
      return 1;
    }
    const auto media = mapped_media_libraries();
    if (!media.empty()) {
      std::cerr << "ask_openai: media libraries are mapped:";
      for (const auto& name : media) std::cerr << ' ' << name;
      std::cerr << '\n';
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "ask_openai: " << error.what() << '\n';
    return 1;
  }
}
