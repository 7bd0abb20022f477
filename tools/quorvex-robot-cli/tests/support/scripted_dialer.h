// A stand-in for the system's sockets under SubmitTask: each dial opens the next scripted
// connection, which serves the service's answer through a byte source of the caller's choice
// (whole, one byte per read, pieces) and records what was dialed, the request bytes written and
// how far the answer was read when the connection was closed. No test framework here: the unit
// tests and the fuzz target share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace qrc::testing {

// What one connection does. Every member has a default, for designated initializers.
struct ConnectionScript {
  std::string answer{};                        // the service's bytes
  std::optional<std::string> read_failure{};   // after them: this failure, else the end of stream
  std::optional<std::string> write_failure{};  // writing the request fails with this text
  std::optional<std::string> dial_failure{};   // the dial itself fails with this text
};

// What became of one dial.
struct DialRecord {
  std::string host;
  std::uint16_t port = 0;
  std::string written;          // the request bytes
  std::size_t answer_read = 0;  // answer bytes read when the connection was closed
  bool closed = false;
};

// Makes the byte source that serves one script's answer, then its read failure or the end.
using AnswerSource = std::function<std::unique_ptr<ByteReader>(const ConnectionScript&)>;

// Past the last script, every dial fails with this cause.
inline constexpr std::string_view kNoMoreConnections = "dial tcp 127.0.0.1:12346: refused (script)";

class ScriptedConnection final : public platform::Connection {
 public:
  ScriptedConnection(std::unique_ptr<ByteReader> answer, std::optional<std::string> write_failure,
                     DialRecord& record)
      : answer_(std::move(answer)), write_failure_(std::move(write_failure)), record_(record) {}
  ~ScriptedConnection() override { record_.closed = true; }
  ScriptedConnection(const ScriptedConnection&) = delete;
  ScriptedConnection& operator=(const ScriptedConnection&) = delete;

  std::size_t Read(char* buf, std::size_t cap, Error& error) override {
    const std::size_t n = answer_->Read(buf, cap, error);
    record_.answer_read += n;
    return n;
  }

  Error WriteAll(const char* data, std::size_t size) override {
    if (write_failure_) return Error(*write_failure_);
    record_.written.append(data, size);
    return Error();
  }

  std::uintptr_t SocketHandle() const override { return 0; }

 private:
  std::unique_ptr<ByteReader> answer_;
  std::optional<std::string> write_failure_;
  DialRecord& record_;
};

class ScriptedDialer {
 public:
  ScriptedDialer(std::vector<ConnectionScript> scripts, AnswerSource source)
      : scripts_(std::move(scripts)), source_(std::move(source)) {}

  // The dialer to hand to SubmitTask; valid as long as this object.
  platform::Dialer dialer() {
    return [this](std::string_view host, std::uint16_t port,
                  std::unique_ptr<platform::Connection>& out) {
      DialRecord& record = dials_.emplace_back();  // a deque: earlier records stay in place
      record.host = host;
      record.port = port;
      if (dials_.size() > scripts_.size()) return Error(std::string(kNoMoreConnections));
      const ConnectionScript& script = scripts_[dials_.size() - 1];
      if (script.dial_failure) return Error(*script.dial_failure);
      out = std::make_unique<ScriptedConnection>(source_(script), script.write_failure, record);
      return Error();
    };
  }

  const std::deque<DialRecord>& dials() const { return dials_; }

 private:
  std::vector<ConnectionScript> scripts_;
  AnswerSource source_;
  std::deque<DialRecord> dials_;
};

}  // namespace qrc::testing
