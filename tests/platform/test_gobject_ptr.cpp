/*
 * Follows the reference count of real GObjects through the owning pointer, read straight from
 * ref_count. Objects go in by adopt, ref or sink and leave by scope end, reset or release, with
 * the count compared along the way. The plain type starts with an ordinary reference, the
 * initially unowned one with a floating reference.
 */
#include <gtest/gtest.h>

#include "platform/gtk/gobject_ptr.h"

using orvell::GObjectPtr;

namespace {

guint refs(gpointer object) { return G_OBJECT(object)->ref_count; }

// Notes when the object it watches is finalised.
struct Watch {
    bool gone = false;
    static void notify(gpointer data, GObject*) noexcept { static_cast<Watch*>(data)->gone = true; }
};

TEST(GObjectPtr, HoldsOneReferenceAndLetsGoOfItOnce) {
    Watch watch;
    auto* raw = static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr));
    // A weak reference adds nothing to the count, so the 1 expected below is the adopted reference
    // alone.
    g_object_weak_ref(raw, &Watch::notify, &watch);
    {
        auto owned = GObjectPtr<GObject>::adopt(raw);
        EXPECT_EQ(refs(raw), 1u);
        {
            GObjectPtr<GObject> copy = owned;  // another reference
            EXPECT_EQ(refs(raw), 2u);
            GObjectPtr<GObject> moved = std::move(copy);  // the same one
            EXPECT_EQ(refs(raw), 2u);
            EXPECT_FALSE(copy);
            EXPECT_TRUE(moved == raw);
        }
        EXPECT_EQ(refs(raw), 1u);
        auto extra = GObjectPtr<GObject>::ref(raw);
        EXPECT_EQ(refs(raw), 2u);
        // Both already hold raw: one reference is taken and one dropped, so 2 stays 2.
        extra = owned;  // assigning lets go of what it held
        EXPECT_EQ(refs(raw), 2u);
        extra.reset();
        EXPECT_EQ(refs(raw), 1u);
        EXPECT_FALSE(watch.gone);
    }
    EXPECT_TRUE(watch.gone);
}

TEST(GObjectPtr, ReleaseHandsTheReferenceOver) {
    auto owned = GObjectPtr<GObject>::adopt(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
    GObject* raw = owned.release();
    EXPECT_FALSE(owned);
    EXPECT_EQ(refs(raw), 1u);
    // The emptied pointer drops nothing at scope end, so the test must.
    g_object_unref(raw);
}

TEST(GObjectPtr, RefKeepsAFloatingReferenceFloatingAndSinkTakesIt) {
    auto* floating = static_cast<GInitiallyUnowned*>(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
    {
        auto held = GObjectPtr<GInitiallyUnowned>::ref(floating);
        EXPECT_TRUE(g_object_is_floating(floating));  // still there for whoever takes it in
        EXPECT_EQ(refs(floating), 2u);
    }
    // The floating reference becomes the owned one, with none added: the count stays 1.
    auto sunk = GObjectPtr<GInitiallyUnowned>::sink(floating);
    EXPECT_FALSE(g_object_is_floating(floating));
    EXPECT_EQ(refs(floating), 1u);
}

}  // namespace
