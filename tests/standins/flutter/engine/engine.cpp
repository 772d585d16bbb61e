// The engine stand-in: the embedding's C API over one platform thread, one messenger and one
// registrar, plus the host side that test hosts drive.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "flutter_standin_engine.h"
#include "platform_thread.h"

// The messenger, registrar and view each only point back to their engine. The engine embeds one of
// each, so every handle a plugin receives leads to the same engine.
struct FlutterDesktopMessenger {
  FlutterStandInEngine* engine;
};
struct FlutterDesktopPluginRegistrar {
  FlutterStandInEngine* engine;
};
struct FlutterDesktopView {
  FlutterStandInEngine* engine;
};
// Keeps the host's reply function and its data until the plugin answers or the engine is
// destroyed.
struct FlutterDesktopMessageResponse {
  FlutterDesktopBinaryReply reply;
  void* user_data;
};

// Containers and handler fields are guarded by mutex. Every handler, callback and delegate is
// copied out and called with the lock released, so each may call back into the API without
// deadlocking on the non-recursive mutex.
struct FlutterStandInEngine {
  struct Callback {
    FlutterDesktopMessageCallback function;
    void* user_data;
  };
  struct Delegate {
    FlutterDesktopWindowProcCallback function;
    void* user_data;
  };

  explicit FlutterStandInEngine(bool has_view) : with_view(has_view) {}

  // Every window message, on the platform thread; the first delegate that handles it wins.
  std::optional<LRESULT> DispatchWindowMessage(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
    // Dispatch runs over a copy, so a delegate may register or unregister delegates during a
    // message. The change applies from the next message.
    std::vector<Delegate> current;
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = delegates;
    }
    for (const Delegate& entry : current) {
      LRESULT result = 0;
      // Delegates are asked in list order. Re-registering moves a delegate to the end, so it is
      // asked last.
      if (entry.function(window, message, wparam, lparam, entry.user_data, &result)) {
        return result;
      }
    }
    return std::nullopt;
  }

  // Runs on the platform thread, posted by FlutterStandInEngineSendToPlugin. The response is
  // listed in pending only when a callback exists, so FlutterDesktopMessengerSendResponse accepts
  // exactly the handles given to plugins.
  void Deliver(const std::string& channel, const std::vector<uint8_t>& bytes,
               FlutterDesktopBinaryReply reply, void* reply_data) {
    Callback callback{nullptr, nullptr};
    auto* response = new FlutterDesktopMessageResponse{reply, reply_data};
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = callbacks.find(channel);
      if (found != callbacks.end()) {
        callback = found->second;
        pending.insert(response);
      }
    }
    if (callback.function == nullptr) {
      // Nobody listens on the channel: the caller sees "not implemented".
      std::unique_ptr<FlutterDesktopMessageResponse> unanswered(response);
      if (reply) {
        reply(nullptr, 0, reply_data);
      }
      return;
    }
    FlutterDesktopMessage message{};
    message.struct_size = sizeof message;
    message.channel = channel.c_str();
    // An empty message reaches the plugin as a null pointer with size 0.
    message.message = bytes.empty() ? nullptr : bytes.data();
    message.message_size = bytes.size();
    message.response_handle = response;
    // Measures how long the callback held the platform thread, including any synchronous answer. A
    // callback that returns after 2 ms reports 2000000 ns to the observer.
    const auto began = std::chrono::steady_clock::now();
    callback.function(&messenger, &message, callback.user_data);
    const auto held = std::chrono::steady_clock::now() - began;
    FlutterStandInDeliveryObserver observer;
    void* observer_data;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The observer is read after the callback, so one installed during the callback already sees
      // this delivery.
      observer = delivery_observer;
      observer_data = delivery_observer_data;
    }
    if (observer != nullptr) {
      observer(channel.c_str(), message.message, message.message_size,
               std::chrono::duration_cast<std::chrono::nanoseconds>(held).count(), observer_data);
    }
  }

  // Channel messages must come from the platform thread; the real engine logs the others
  // as errors (they can be lost or crash the application).
  void CheckPlatformThread(const char* what, const char* channel) {
    if (platform->IsCurrentThread()) {
      return;
    }
    // With channel "x" and what "a message", this reads "The 'x' channel sent a message from
    // native to Flutter on a non-platform thread". A null channel shows as "?".
    const std::string description = std::string("The '") + (channel ? channel : "?") + "' channel sent " +
                                    what + " from native to Flutter on a non-platform thread";
    std::cerr << "Flutter stand-in: " << description << std::endl;
    FlutterStandInMisuseHandler handler;
    void* user_data;
    {
      std::lock_guard<std::mutex> lock(mutex);
      handler = misuse_handler;
      user_data = misuse_user_data;
    }
    if (handler != nullptr) {
      handler(description.c_str(), user_data);
    }
  }

  // Runs task synchronously. On the platform thread it runs directly, because waiting for a posted
  // task there would block forever. Elsewhere it posts the task and blocks until it finishes. It
  // returns false without running the task when the thread refuses posts.
  bool RunOnPlatformThread(FlutterStandInTask task, void* user_data) {
    if (platform->IsCurrentThread()) {
      task(user_data);
      return true;
    }
    // The promise is shared with the posted copy of the lambda, so it lives for as long as that
    // copy does. set_value releases the waiting caller.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (!platform->PostTask([task, user_data, done] {
          task(user_data);
          done->set_value();
        })) {
      return false;
    }
    finished.wait();
    return true;
  }

  // Decides whether FlutterDesktopPluginRegistrarGetView hands out view or null.
  const bool with_view;
  FlutterDesktopMessenger messenger{this};
  FlutterDesktopPluginRegistrar registrar{this};
  FlutterDesktopView view{this};
  std::unique_ptr<flutter_standin::PlatformThread> platform;

  std::mutex mutex;
  std::map<std::string, Callback> callbacks;
  std::vector<Delegate> delegates;
  std::vector<FlutterDesktopOnPluginRegistrarDestroyed> destruction_handlers;
  FlutterStandInFrameworkHandler framework_handler = nullptr;
  void* framework_user_data = nullptr;
  FlutterStandInMisuseHandler misuse_handler = nullptr;
  void* misuse_user_data = nullptr;
  FlutterStandInDeliveryObserver delivery_observer = nullptr;
  void* delivery_observer_data = nullptr;
  // Response handles given to plugins and not yet answered. A handle is erased before it is freed,
  // so a second answer is only logged. Destroy frees whatever is left.
  std::set<const FlutterDesktopMessageResponse*> pending;
};

// --- host side ---

FlutterStandInEngineRef FlutterStandInEngineCreate(bool with_view) {
  // The platform thread's handler keeps a raw pointer to the engine. Destroy stops the thread
  // before deleting the engine, so the pointer never dangles while messages arrive.
  auto engine = std::make_unique<FlutterStandInEngine>(with_view);
  FlutterStandInEngine* raw = engine.get();
  engine->platform = flutter_standin::PlatformThread::Start(
      [raw](HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        return raw->DispatchWindowMessage(window, message, wparam, lparam);
      });
  // On failure the unique_ptr frees the engine, and the host gets null.
  if (!engine->platform) {
    std::cerr << "Flutter stand-in: the platform thread's window could not be created"
              << std::endl;
    return nullptr;
  }
  return engine.release();
}

void FlutterStandInEngineDestroy(FlutterStandInEngineRef engine) {
  if (engine == nullptr) {
    return;
  }
  // Plugins go away on the platform thread, while it still runs, as in a real application.
  engine->RunOnPlatformThread(
      [](void* data) {
        auto* self = static_cast<FlutterStandInEngine*>(data);
        std::vector<FlutterDesktopOnPluginRegistrarDestroyed> handlers;
        {
          std::lock_guard<std::mutex> lock(self->mutex);
          handlers.swap(self->destruction_handlers);
        }
        for (auto handler : handlers) {
          handler(&self->registrar);
        }
      },
      engine);
  // The thread is joined before pending is freed and the engine is deleted, so no queued Deliver
  // or window message touches freed memory. pending is read without the lock because no other
  // thread remains.
  engine->platform->Stop();
  for (const FlutterDesktopMessageResponse* response : engine->pending) {
    delete response;
  }
  delete engine;
}

// These accessors expect a non-null engine from FlutterStandInEngineCreate.
FlutterDesktopPluginRegistrarRef FlutterStandInEngineGetRegistrar(FlutterStandInEngineRef engine) {
  return &engine->registrar;
}

HWND FlutterStandInEngineGetWindow(FlutterStandInEngineRef engine) {
  return engine->platform->window();
}

// The framework handler receives everything plugins send through FlutterDesktopMessengerSend.
void FlutterStandInEngineSetFrameworkHandler(FlutterStandInEngineRef engine,
                                             FlutterStandInFrameworkHandler handler,
                                             void* user_data) {
  std::lock_guard<std::mutex> lock(engine->mutex);
  engine->framework_handler = handler;
  engine->framework_user_data = user_data;
}

void FlutterStandInEngineSetMisuseHandler(FlutterStandInEngineRef engine,
                                          FlutterStandInMisuseHandler handler, void* user_data) {
  std::lock_guard<std::mutex> lock(engine->mutex);
  engine->misuse_handler = handler;
  engine->misuse_user_data = user_data;
}

void FlutterStandInEngineSetDeliveryObserver(FlutterStandInEngineRef engine,
                                             FlutterStandInDeliveryObserver observer, void* user_data) {
  std::lock_guard<std::mutex> lock(engine->mutex);
  engine->delivery_observer = observer;
  engine->delivery_observer_data = user_data;
}

void FlutterStandInEngineRunOnPlatformThread(FlutterStandInEngineRef engine,
                                            FlutterStandInTask task, void* user_data) {
  engine->RunOnPlatformThread(task, user_data);
}

// Channel and bytes are copied because delivery happens later on the platform thread. The call
// returns at once, and reply is called on the platform thread. When the thread is stopping,
// PostTask returns false, nothing is delivered and reply is not called.
void FlutterStandInEngineSendToPlugin(FlutterStandInEngineRef engine, const char* channel,
                                      const uint8_t* message, size_t message_size,
                                      FlutterDesktopBinaryReply reply, void* user_data) {
  std::string name(channel);
  std::vector<uint8_t> bytes;
  if (message != nullptr && message_size > 0) {
    bytes.assign(message, message + message_size);
  }
  engine->platform->PostTask([engine, name, bytes, reply, user_data] {
    engine->Deliver(name, bytes, reply, user_data);
  });
}

// --- embedding API ---

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                 const uint8_t* message, const size_t message_size) {
  FlutterStandInEngine* engine = messenger->engine;
  // A send from the wrong thread is reported but still passed to the framework handler.
  engine->CheckPlatformThread("a message", channel);
  FlutterStandInFrameworkHandler handler;
  void* user_data;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    handler = engine->framework_handler;
    user_data = engine->framework_user_data;
  }
  if (handler != nullptr) {
    // A zero-size message reaches the handler as null. The call returns true whether or not a
    // handler is set.
    handler(channel, message_size > 0 ? message : nullptr, message_size, user_data);
  }
  return true;
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger,
                                          const char* channel, const uint8_t* message,
                                          const size_t message_size,
                                          const FlutterDesktopBinaryReply reply,
                                          void* user_data) {
  FlutterDesktopMessengerSend(messenger, channel, message, message_size);
  // The stand-in application side answers nothing: the caller sees "not implemented".
  if (reply) {
    reply(nullptr, 0, user_data);
  }
  return true;
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                         const FlutterDesktopMessageResponseHandle* handle,
                                         const uint8_t* data, size_t data_length) {
  FlutterStandInEngine* engine = messenger->engine;
  // The response handle must come from Deliver and be answered once, on the platform thread.
  engine->CheckPlatformThread("a method call's reply", "(reply)");
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    if (engine->pending.erase(handle) == 0) {
      std::cerr << "Flutter stand-in: a response to an unknown or answered message was dropped"
                << std::endl;
      return;
    }
  }
  // Ownership is taken only after the handle was found and erased, so each handle is deleted
  // exactly once.
  std::unique_ptr<const FlutterDesktopMessageResponse> response(handle);
  if (response->reply) {
    response->reply(data_length > 0 ? data : nullptr, data_length, response->user_data);
  }
}

// There is one callback per channel. Setting a channel again replaces its callback and data, and a
// null callback removes the channel, so later messages there are answered as not implemented.
void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  FlutterStandInEngine* engine = messenger->engine;
  std::lock_guard<std::mutex> lock(engine->mutex);
  if (callback == nullptr) {
    engine->callbacks.erase(channel);
  } else {
    engine->callbacks[channel] = FlutterStandInEngine::Callback{callback, user_data};
  }
}

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
  return &registrar->engine->messenger;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopOnPluginRegistrarDestroyed callback) {
  FlutterStandInEngine* engine = registrar->engine;
  std::lock_guard<std::mutex> lock(engine->mutex);
  auto& handlers = engine->destruction_handlers;
  // One per wrapper copy: every plugin library links its own.
  if (std::find(handlers.begin(), handlers.end(), callback) == handlers.end()) {
    handlers.push_back(callback);
  }
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar) {
  FlutterStandInEngine* engine = registrar->engine;
  // Null when the engine was created without a view.
  return engine->with_view ? &engine->view : nullptr;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) {
  return view->engine->platform->window();
}

// A delegate is registered at most once; the caller holds engine.mutex.
static void RemoveDelegateLocked(FlutterStandInEngine& engine, FlutterDesktopWindowProcCallback delegate) {
  auto& delegates = engine.delegates;
  delegates.erase(std::remove_if(delegates.begin(), delegates.end(),
                                 [delegate](const FlutterStandInEngine::Delegate& entry) {
                                   return entry.function == delegate;
                                 }),
                  delegates.end());
}

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate,
    void* user_data) {
  FlutterStandInEngine* engine = registrar->engine;
  std::lock_guard<std::mutex> lock(engine->mutex);
  // Removing first keeps at most one entry per function. Registering again replaces user_data and
  // moves the delegate last in dispatch order.
  RemoveDelegateLocked(*engine, delegate);
  engine->delegates.push_back(FlutterStandInEngine::Delegate{delegate, user_data});
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate) {
  FlutterStandInEngine* engine = registrar->engine;
  std::lock_guard<std::mutex> lock(engine->mutex);
  // Unregistering a delegate that is not registered changes nothing.
  RemoveDelegateLocked(*engine, delegate);
}
