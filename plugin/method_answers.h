#ifndef CORVANE_PLUGIN_METHOD_ANSWERS_H_
#define CORVANE_PLUGIN_METHOD_ANSWERS_H_
// Method calls answered later, from other threads: the answer is given on the platform thread.
#include <flutter/encodable_value.h>
#include <flutter/method_result.h>

#include <functional>
#include <memory>
#include <utility>

#include "plugin/ui_task_queue.h"

namespace corvane::plugin {

using SharedResult = std::shared_ptr<flutter::MethodResult<flutter::EncodableValue>>;

inline void AnswerOnUIThread(UiTaskQueue& ui, SharedResult result,
                             std::function<void(flutter::MethodResult<flutter::EncodableValue>&)> answer) {
  ui.RunOnUIThread([result = std::move(result), answer = std::move(answer)] { answer(*result); });
}

}  // namespace corvane::plugin

#endif  // CORVANE_PLUGIN_METHOD_ANSWERS_H_
