// CallbackRef: a borrowed reference to a caller's callback, so that a compiled function can call
// back into a template argument with one indirect call and no allocation (unlike std::function).
// It must not outlive the callback it refers to.
#pragma once

#include <memory>
#include <type_traits>

namespace pevra {

template <class Argument>
class CallbackRef {
 public:
  template <class Callback>
  static CallbackRef to(Callback& callback) {
    CallbackRef reference;
    reference.object_ = const_cast<void*>(static_cast<const void*>(std::addressof(callback)));
    reference.call_ = [](void* object, Argument argument) {
      (*static_cast<std::remove_reference_t<Callback>*>(object))(argument);
    };
    return reference;
  }
  void operator()(Argument argument) const { call_(object_, argument); }

 private:
  void* object_ = nullptr;
  void (*call_)(void*, Argument) = nullptr;
};

}  // namespace pevra
