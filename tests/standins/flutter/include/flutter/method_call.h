/*
 * Pairs a method name with its arguments, which the call owns. arguments() returns null when none
 * were given, and copying is disabled so the arguments keep a single owner.
 */
#ifndef CORVANE_FLUTTER_WRAPPER_METHOD_CALL_H_
#define CORVANE_FLUTTER_WRAPPER_METHOD_CALL_H_

#include <memory>
#include <string>

namespace flutter {

class EncodableValue;

// A method name and its (possibly absent) arguments.
template <typename T = EncodableValue>
class MethodCall {
 public:
  MethodCall(const std::string& method_name, std::unique_ptr<T> arguments)
      : method_name_(method_name), arguments_(std::move(arguments)) {}
  virtual ~MethodCall() = default;
  MethodCall(MethodCall<T> const&) = delete;
  MethodCall& operator=(MethodCall<T> const&) = delete;

  const std::string& method_name() const { return method_name_; }
  const T* arguments() const { return arguments_.get(); }

 private:
  std::string method_name_;
  std::unique_ptr<T> arguments_;
};

}  // namespace flutter

#endif  // CORVANE_FLUTTER_WRAPPER_METHOD_CALL_H_
