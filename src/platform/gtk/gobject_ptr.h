#pragma once
// An owning pointer to a GObject: it holds one reference and lets go of it when it goes, so that a reference
// held across a close or an idle is written once, where it is taken, and never forgotten on a return path.
#include <glib-object.h>

#include <utility>

namespace orvell {

template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (what g_object_new and the *_new functions return).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Takes a reference of its own. A floating reference (a widget not yet in a container) stays floating,
    // for whoever takes the widget in.
    static GObjectPtr ref(T* object) { return GObjectPtr(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    // Takes over a floating reference as its own (or takes one, when it is not floating).
    static GObjectPtr sink(T* object) {
        return GObjectPtr(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
    }

    GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Lets go of the reference now.
    void reset() {
        if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
    }
    // Hands the reference over to the caller (to a GLib function that takes it, or a destroy-notify).
    [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }

    friend bool operator==(const GObjectPtr& a, const GObjectPtr& b) { return a.object_ == b.object_; }
    friend bool operator==(const GObjectPtr& a, const T* b) { return a.object_ == b; }

private:
    explicit GObjectPtr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

}  // namespace orvell
