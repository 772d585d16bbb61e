// The wrapper's link to the embedding's C API: messenger, replies and registrars.
#include <flutter_messenger.h>
#include <flutter_plugin_registrar.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "flutter/binary_messenger.h"
#include "flutter/engine_method_result.h"
#include "flutter/plugin_registrar.h"

namespace flutter {

namespace internal {

ReplyManager::ReplyManager(BinaryReply reply_handler) : reply_handler_(std::move(reply_handler)) {}

ReplyManager::~ReplyManager() {
  if (reply_handler_) {
    // The embedding keeps the caller waiting; say so rather than answer on the plugin's behalf.
    std::cerr << "Warning: a method call was dropped without a reply" << std::endl;
  }
}

void ReplyManager::SendResponseData(const std::vector<uint8_t>* data) {
  if (!reply_handler_) {
    std::cerr << "Error: only one reply may be sent to a method call" << std::endl;
    return;
  }
  BinaryReply reply = std::move(reply_handler_);
  reply_handler_ = nullptr;
  if (data && !data->empty()) {
    reply(data->data(), data->size());
  } else {
    reply(nullptr, 0);
  }
}

}  // namespace internal

namespace {

struct ReplyBox {
  BinaryReply reply;
};

void ForwardReply(const uint8_t* data, size_t data_size, void* user_data) {
  std::unique_ptr<ReplyBox> box(static_cast<ReplyBox*>(user_data));
  if (box->reply) {
    box->reply(data, data_size);
  }
}

// Messenger over the C API. Handlers live here; the embedding holds a pointer to each.
class BinaryMessengerImpl : public BinaryMessenger {
 public:
  explicit BinaryMessengerImpl(FlutterDesktopMessengerRef messenger) : messenger_(messenger) {}

  ~BinaryMessengerImpl() override {
    // The embedding must not call into handlers that are about to be freed.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : handlers_) {
      FlutterDesktopMessengerSetCallback(messenger_, entry.first.c_str(), nullptr, nullptr);
    }
  }

  BinaryMessengerImpl(BinaryMessengerImpl const&) = delete;
  BinaryMessengerImpl& operator=(BinaryMessengerImpl const&) = delete;

  void Send(const std::string& channel, const uint8_t* message, size_t message_size,
            BinaryReply reply) const override {
    if (!reply) {
      FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
      return;
    }
    auto box = std::make_unique<ReplyBox>(ReplyBox{std::move(reply)});
    if (FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size,
                                             &ForwardReply, box.get())) {
      box.release();
    }
  }

  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler) {
      FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
      handlers_.erase(channel);
      return;
    }
    auto holder = std::make_unique<BinaryMessageHandler>(std::move(handler));
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), &OnMessage, holder.get());
    handlers_[channel] = std::move(holder);
  }

 private:
  static void OnMessage(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message,
                        void* user_data) {
    const auto* handler = static_cast<const BinaryMessageHandler*>(user_data);
    const FlutterDesktopMessageResponseHandle* response_handle = message->response_handle;
    BinaryReply reply = [messenger, response_handle](const uint8_t* data, size_t data_size) {
      FlutterDesktopMessengerSendResponse(messenger, response_handle, data, data_size);
    };
    (*handler)(message->message, message->message_size, std::move(reply));
  }

  FlutterDesktopMessengerRef messenger_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<BinaryMessageHandler>> handlers_;
};

}  // namespace

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar)
    : registrar_(core_registrar),
      messenger_(std::make_unique<BinaryMessengerImpl>(
          FlutterDesktopPluginRegistrarGetMessenger(core_registrar))) {}

PluginRegistrar::~PluginRegistrar() {
  // Plugins go first: they may still use the messenger while being destroyed.
  ClearPlugins();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) {
  plugins_.insert(std::move(plugin));
}

void PluginRegistrar::ClearPlugins() {
  plugins_.clear();
}

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  // An object rather than a leaked pointer: a plugin library can be unloaded.
  static PluginRegistrarManager instance;
  return &instance;
}

void PluginRegistrarManager::Reset() {
  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> doomed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    doomed.swap(registrars_);
  }
}

void PluginRegistrarManager::OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar) {
  PluginRegistrarManager* self = GetInstance();
  std::unique_ptr<PluginRegistrar> doomed;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    auto found = self->registrars_.find(registrar);
    if (found == self->registrars_.end()) {
      return;
    }
    doomed = std::move(found->second);
    self->registrars_.erase(found);
  }
  // Destroyed outside the lock: plugin destructors may call back into the manager.
}

}  // namespace flutter
