#pragma once
// Engines that record every call, can be told how to answer, and (the tunnel one) run a
// real session thread that reports its end the way the tunnel engine does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/controller/engines.h"

namespace corvane::testing {

class CallLog {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }

  // Counts the engine calls that drive a session; two at once is an overlap.
  struct Inside {
    explicit Inside(CallLog& log) : log_(log) {
      if (log_.inside_.fetch_add(1) != 0) log_.overlaps_.fetch_add(1);
    }
    ~Inside() { log_.inside_.fetch_sub(1); }
    CallLog& log_;
  };
  int Overlaps() const { return overlaps_.load(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
};

class FakeProxy final : public controller::ProxyEngine {
 public:
  explicit FakeProxy(CallLog& log) : log_(log) {}
  bool Start(const std::string& config) override {
    CallLog::Inside inside(log_);
    log_.Add("proxy.Start " + config);
    std::this_thread::sleep_for(startDelay);
    session_ = accept;
    return accept;
  }
  std::string Refusal(const std::string&) const override { return refusal; }
  // A requested stop reports the session's end before it returns, as the real engine does.
  void Stop() override {
    CallLog::Inside inside(log_);
    log_.Add("proxy.Stop");
    if (session_.exchange(false)) ReportEnd();
  }
  void SetSessionEndCallback(std::function<void()> callback) override {
    std::lock_guard<std::mutex> guard(callbackMutex_);
    callback_ = std::move(callback);
  }
  // The session ends on its own (as when Xray dies): reported from a session thread.
  void EndOnItsOwn() {
    session_ = false;
    std::thread([this] { ReportEnd(); }).join();
  }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override {
    up = 11;
    down = 12;
  }
  std::int32_t GetServerDelay(const std::string&, const std::string&) override { return 21; }
  std::int32_t GetConnectedServerDelay(const std::string&) override { return 22; }
  std::string GetCoreVersion() override { return "Xray 9.9.9"; }

  bool accept = true;
  std::string refusal;
  std::chrono::milliseconds startDelay{0};

 private:
  void ReportEnd() {
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> guard(callbackMutex_);
      callback = callback_;
    }
    if (callback) callback();
  }

  CallLog& log_;
  std::atomic<bool> session_{false};
  std::mutex callbackMutex_;
  std::function<void()> callback_;
};

class FakeTunnel final : public controller::TunnelEngine {
 public:
  explicit FakeTunnel(CallLog& log) : log_(log) {}
  ~FakeTunnel() override { EndThread(true); }

  std::string Start(const std::string& config) override {
    CallLog::Inside inside(log_);
    log_.Add("tunnel.Start " + config);
    EndThread(true);
    if (!refusal.empty()) return refusal;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      end_ = false;
    }
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!endAtOnce) cv_.wait(lock, [this] { return end_; });
      lock.unlock();
      ready_ = false;
      std::function<void()> callback;
      {
        std::lock_guard<std::mutex> guard(callbackMutex_);
        callback = callback_;
      }
      if (callback) callback();
    });
    ready_ = true;
    if (endAtOnce) thread_.join();
    return "";
  }
  void Stop() override {
    CallLog::Inside inside(log_);
    log_.Add("tunnel.Stop");
    EndThread(true);
  }
  void Abort() override {
    CallLog::Inside inside(log_);
    log_.Add("tunnel.Abort");  // the session thread is left to end later (EndOnItsOwn)
  }
  bool IsTunnelReady() const override { return ready_.load(); }
  void GetTrafficStats(std::int64_t& up, std::int64_t& down) override {
    up = 31;
    down = 32;
  }
  void SetSessionEndCallback(std::function<void()> callback) override {
    std::lock_guard<std::mutex> guard(callbackMutex_);
    callback_ = std::move(callback);
  }

  // The session ends on its own (as when Xray dies); waits for its end report.
  void EndOnItsOwn() { EndThread(true); }

  std::string refusal;
  bool endAtOnce = false;

 private:
  void EndThread(bool join) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      end_ = true;
    }
    cv_.notify_all();
    if (join && thread_.joinable()) thread_.join();
  }

  CallLog& log_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool end_ = true;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::mutex callbackMutex_;
  std::function<void()> callback_;
};

}  // namespace corvane::testing
