// The X11 active window against a real X server (Xvfb) without a window
// manager: the test sets the window manager's root properties itself and
// takes the window manager's place to receive activation requests.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "pal/active_window.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

namespace quil::pal {
namespace {

// The test's own client: creates windows and plays the window manager.
class Client {
 public:
  explicit Client(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Client() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }
  xcb_window_t window() {
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    return w;
  }
  void set_class(xcb_window_t w, std::string_view instance_and_class) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        instance_and_class.size(), instance_and_class.data());
  }
  void set_words(xcb_window_t w, const char* property, xcb_atom_t type, std::vector<uint32_t> words) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), type, 32, words.size(), words.data());
    sync();
  }
  void set_root_words(const char* property, std::vector<uint32_t> words) {
    set_words(root_, property, XCB_ATOM_WINDOW, std::move(words));
  }
  void take_window_manager_place() {
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    sync();
  }
  // The windows of the activation requests received so far.
  std::vector<xcb_client_message_event_t> requests() {
    sync();
    std::vector<xcb_client_message_event_t> out;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
        out.push_back(*reinterpret_cast<xcb_client_message_event_t*>(event));
      }
      std::free(event);
    }
    return out;
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

std::string own_process_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class ActiveWindowX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quil::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
    env_.set("DISPLAY", server_.display());
    client_ = std::make_unique<Client>(server_.display());
    ASSERT_TRUE(client_->ok());
  }

  quil::testing::Xvfb server_;
  quil::testing::ScopedEnv env_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<ActiveWindow> front_ = make_x11_active_window();
};

TEST_F(ActiveWindowX11Test, NamesTheActiveWindowsApplication) {
  auto& x = *client_;
  xcb_window_t editor = x.window();
  x.set_class(editor, std::string_view("gedit\0Gedit\0", 12));
  xcb_window_t unnamed = x.window();
  x.set_words(unnamed, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<uint32_t>(::getpid())});

  x.set_root_words("_NET_ACTIVE_WINDOW", {editor});
  EXPECT_EQ(front_->name(), "Gedit");
  x.set_root_words("_NET_ACTIVE_WINDOW", {unnamed});
  EXPECT_EQ(front_->name(), own_process_name());
  x.set_root_words("_NET_ACTIVE_WINDOW", {XCB_WINDOW_NONE});
  EXPECT_EQ(front_->name(), "");
  x.set_root_words("_NET_ACTIVE_WINDOW", {0x7fffff});  // a window that no longer exists
  EXPECT_EQ(front_->name(), "");
}

TEST_F(ActiveWindowX11Test, AsksTheWindowManagerToActivateTheTopmostWindowOfTheApplication) {
  auto& x = *client_;
  xcb_window_t lower = x.window(), other = x.window(), upper = x.window();
  x.set_class(lower, std::string_view("code\0Code\0", 10));
  x.set_class(other, std::string_view("firefox\0firefox\0", 16));
  x.set_class(upper, std::string_view("code\0Code\0", 10));
  x.set_root_words("_NET_CLIENT_LIST_STACKING", {lower, other, upper});
  x.take_window_manager_place();

  front_->activate("Code");
  auto requests = x.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].window, upper);
  EXPECT_EQ(requests[0].type, x.atom("_NET_ACTIVE_WINDOW"));
  EXPECT_EQ(requests[0].data.data32[0], 2u);

  front_->activate("Nobody");
  front_->activate("");
  EXPECT_TRUE(x.requests().empty());
}

TEST(ActiveWindowX11WithoutDisplay, KnowsNothingAndDoesNothing) {
  quil::testing::ScopedEnv env;
  env.unset("DISPLAY");
  auto front = make_x11_active_window();
  EXPECT_EQ(front->name(), "");
  front->activate("Gedit");  // no display: nothing to do, nothing fails
}

}  // namespace
}  // namespace quil::pal
