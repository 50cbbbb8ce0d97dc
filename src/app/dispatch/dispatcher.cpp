/*
 * Finds a message's command by name, turns its payload into the arguments the command's spec
 * declares, runs the command and answers through the message's reply callback. Synchronous
 * commands run and answer on the calling thread. Asynchronous ones run on a pool thread, and their
 * replies travel back through the shell's main-thread queue. Workers and drain share a counter
 * under a mutex, which lets shutdown wait until every started call has queued its reply.
 */
#include "app/dispatch/dispatcher.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "app/dispatch/command_row.h"
#include "core/json.h"
#include "shell/bridge_message.h"

namespace app {
namespace {

constexpr std::string_view channel_prefix = "__CHANNEL__:";

// Takes whole numbers from 0 to max and returns them as unsigned JSON. An integer outside the
// range is an "invalid value", and everything else, including a float such as 3.0, is an "invalid
// type". With max 4294967295, 4294967296 is refused.
std::expected<nlohmann::json, std::string> convert_unsigned(const nlohmann::json& v, std::uint64_t max,
                                                            std::string_view type) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return std::unexpected("invalid value: " + core::json_value_description(v) + ", expected " + std::string(type));
    return v;
  }
  // is_number_integer is also true for unsigned values, so the unsigned test has to come first: a
  // number above the int64 maximum would be misread here.
  if (v.is_number_integer()) {
    // A signed value: parsed text only gives these for negatives, JSON built in code may not.
    auto i = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 cast to 64 unsigned bits is
    // 18446744073709551615 and would pass as a u64.
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return nlohmann::json(static_cast<std::uint64_t>(i));
    return std::unexpected("invalid value: " + core::json_value_description(v) + ", expected " + std::string(type));
  }
  return std::unexpected("invalid type: " + core::json_value_description(v) + ", expected " + std::string(type));
}

// Built on the first call and never freed, so it stays usable while the process exits. Keys and
// values point into the storage behind command_table(), which must outlive the map. Entries
// without a function are left out and so count as unknown commands; of two entries with one name,
// the first wins.
const std::unordered_map<std::string_view, const CommandSpec*>& index() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const CommandSpec*>();
    for (const auto& spec : command_table())
      if (spec.fn) m->emplace(spec.name, &spec);
    return m;
  }();
  return *map;
}

std::expected<nlohmann::json, std::string> convert_member(std::string_view command, const ArgSpec& spec,
                                                          nlohmann::json* member, bool take) {
  // Text and JSON arguments are moved out of a message that is not used again: a manuscript's
  // content is not copied on its way to the command.
  const auto pass = [&](nlohmann::json& v) { return take ? std::move(v) : v; };
  // A null pointer means the key is absent. An optional argument that is absent or JSON null
  // becomes JSON null. A required one given as JSON null goes on to the switch, where only the
  // json kind accepts it.
  if (member == nullptr || (member->is_null() && spec.optional)) {
    if (spec.optional) return nlohmann::json();
    return std::unexpected("command " + std::string(command) + " missing required key " + std::string(spec.key));
  }
  const nlohmann::json& v = *member;
  switch (spec.kind) {
    case ArgKind::text:
      if (!v.is_string()) return std::unexpected("invalid type: " + core::json_value_description(v) + ", expected a string");
      return pass(*member);
    case ArgKind::boolean:
      if (!v.is_boolean()) return std::unexpected("invalid type: " + core::json_value_description(v) + ", expected a boolean");
      return v;
    case ArgKind::limit: return convert_unsigned(v, 4294967295ULL, "u32");
    case ArgKind::u64: return convert_unsigned(v, UINT64_MAX, "u64");
    case ArgKind::json: return pass(*member);
    case ArgKind::channel: {
      if (!v.is_string()) return std::unexpected("invalid type: " + core::json_value_description(v) + ", expected a string");
      const auto& s = v.get_ref<const std::string&>();
      std::string_view rest(s);
      // At least one and at most 18 digits: the largest such id, 999999999999999999, fits in an
      // int64, so the loop below cannot overflow.
      bool ok = rest.starts_with(channel_prefix) && rest.size() > channel_prefix.size() &&
                rest.size() - channel_prefix.size() <= 18;
      std::int64_t id = 0;
      if (ok) {
        for (char c : rest.substr(channel_prefix.size())) {
          if (c < '0' || c > '9') {
            ok = false;
            break;
          }
          // For "__CHANNEL__:42" the id goes 0, 4, 42.
          id = id * 10 + (c - '0');
        }
      }
      if (!ok) return std::unexpected("invalid value: " + core::json_value_description(v) + ", expected a string in the format \"__CHANNEL__:id\"");
      return nlohmann::json(id);
    }
  }
  return std::unexpected(std::string("unsupported argument kind"));
}

}  // namespace

// The same conversion for callers that keep their value: text and JSON are copied, and a null
// member counts as a missing key.
std::expected<nlohmann::json, std::string> convert_argument(std::string_view command, const ArgSpec& spec,
                                                            const nlohmann::json* member) {
  // Never moved from: `take` is false.
  return convert_member(command, spec, const_cast<nlohmann::json*>(member), /*take=*/false);
}

struct Dispatcher::Impl {
  shell::Shell& shell;
  asio::thread_pool pool;
  // Replies that asynchronous commands took to answer later; drain waits for them too.
  std::mutex deferred_mu;
  std::condition_variable deferred_cv;
  // Guarded by deferred_mu. Counts every asynchronous call, deferred or not, from just before its
  // command runs until its reply is queued for the main thread.
  std::size_t deferred = 0;
  Impl(shell::Shell& s, unsigned threads) : shell(s), pool(threads) {}
};

Dispatcher::Dispatcher(shell::Shell& shell, unsigned worker_threads)
    : impl_(std::make_unique<Impl>(shell, worker_threads)) {}

Dispatcher::~Dispatcher() { drain(); }

// The join comes first: once the pool's tasks have ended, each has raised the counter, so a zero
// really means nothing is outstanding. This waits for replies to be queued, not delivered; the
// main thread still has to run them.
void Dispatcher::drain() {
  impl_->pool.join();
  std::unique_lock lock(impl_->deferred_mu);
  impl_->deferred_cv.wait(lock, [this] { return impl_->deferred == 0; });
}

namespace {

// Turns an exception into an error reply, so the caller still gets an answer and nothing escapes
// into a pool thread, where it would end the process.
shell::Reply run_guarded(const CommandSpec& spec, shell::CommandCall& call) {
  try {
    return spec.fn(call);
  } catch (const std::exception& e) {
    return std::unexpected(nlohmann::ordered_json("internal error in command " + std::string(spec.name) + ": " + e.what()));
  } catch (...) {
    return std::unexpected(nlohmann::ordered_json("internal error in command " + std::string(spec.name)));
  }
}

void send_reply(const std::function<void(bool, nlohmann::ordered_json)>& reply, shell::Reply result) {
  if (result) {
    reply(true, std::move(*result));
  } else {
    reply(false, std::move(result.error()));
  }
}

}  // namespace

// True means the call has been answered or will be, and the message is spent: its arguments and
// reply may have been moved out. False leaves it untouched, so handle can still use its reply.
bool Dispatcher::dispatch(InvokeMessage& message) {
  auto it = index().find(std::string_view(message.command));
  if (it == index().end()) return false;
  const CommandSpec& spec = *it->second;

  if (spec.window && !message.from_webview_window) {
    message.reply(false, nlohmann::ordered_json("the calling webview's window is not a webview window"));
    return true;
  }

  // The page may have hashed one of two values the reader would not keep: refused before running.
  if (!message.repeated_key.empty()) {
    message.reply(false, nlohmann::ordered_json(shell::repeated_key_text(message.command, message.repeated_key)));
    return true;
  }

  shell::CommandCall call(impl_->shell, message.command, message.window);
  // The payload holds one of two types, so object is set whenever bytes is null.
  const auto* bytes = std::get_if<std::string>(&message.payload);
  auto* object = std::get_if<nlohmann::json>(&message.payload);
  // Follows the spec, not the payload: extra keys are ignored, and the first argument that fails
  // ends the call. A bytes payload fails on any declared argument, even an optional one, but suits
  // a command that declares none.
  for (const ArgSpec& arg : spec.args) {
    std::expected<nlohmann::json, std::string> converted;
    if (bytes) {
      converted = std::unexpected("command " + message.command + " expected a value for key " + std::string(arg.key) +
                                  " but the IPC call used a bytes payload");
    } else {
      // Stays null for a payload that is not an object, such as an array, so each argument is then
      // treated as absent.
      nlohmann::json* member = nullptr;
      if (object->is_object()) {
        auto m = object->find(arg.key);
        if (m != object->end()) member = &*m;
      }
      converted = convert_member(message.command, arg, member, /*take=*/true);
    }
    if (!converted) {
      message.reply(false, nlohmann::ordered_json(shell::invalid_args_text(arg.key, message.command, converted.error())));
      return true;
    }
    // The id is read here before the move below empties converted. An optional channel left out
    // sets no channel, only a null value.
    if (arg.kind == ArgKind::channel && !converted->is_null()) {
      call.set_channel(arg.key, impl_->shell.channel(converted->get<std::int64_t>(), message.window));
    }
    call.set_value(arg.key, std::move(*converted));
  }

  if (spec.mode == Mode::sync) {
    send_reply(message.reply, run_guarded(spec, call));
    return true;
  }
  // Asynchronous: the worker runs the implementation; the reply goes back to the main thread.
  asio::post(impl_->pool, [this, &spec, call = std::move(call), reply = std::move(message.reply)]() mutable {
    // The result sits behind a shared pointer so that copying the posted callback does not copy
    // the JSON, and so that the callback, whose captures are const, can still move it out.
    auto to_main = [this, reply = std::move(reply)](shell::Reply r) {
      auto result = std::make_shared<shell::Reply>(std::move(r));
      impl_->shell.post_to_main([reply, result] { send_reply(reply, std::move(*result)); });
    };
    // Answers for a command that deferred its reply, and must run once per call. The reply is
    // queued before the count drops, so when drain sees zero the main thread already has it.
    call.set_reply_sink([this, to_main](shell::Reply r) {
      to_main(std::move(r));
      std::lock_guard lock(impl_->deferred_mu);
      --impl_->deferred;
      impl_->deferred_cv.notify_all();
    });
    {
      std::lock_guard lock(impl_->deferred_mu);
      ++impl_->deferred;  // counted before the implementation can hand the reply to another thread
    }
    auto result = run_guarded(spec, call);
    // A deferred call is answered and uncounted by the sink, perhaps already on another thread.
    // Going on here would reply and count down a second time.
    if (call.reply_deferred()) return;
    to_main(std::move(result));
    std::lock_guard lock(impl_->deferred_mu);
    --impl_->deferred;
    impl_->deferred_cv.notify_all();
  });
  return true;
}

void Dispatcher::handle(InvokeMessage message) {
  if (!dispatch(message)) message.reply(false, nlohmann::ordered_json("Command " + message.command + " not found"));
}

}  // namespace app
