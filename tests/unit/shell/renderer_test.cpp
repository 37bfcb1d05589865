// When the shell turns WebKit's DMA-BUF renderer off.
#include <gtest/gtest.h>

#include "shell/shell.h"

namespace tavren::shell {
namespace {

// The inputs of dmabuf_renderer_off are whether GPU compositing is on, the nvidia flag, and
// whether the user set the variable themselves; off is the expected result.
struct RendererCase {
  bool composite, nvidia, user_chose;
  bool off;
  const char* why;
};

TEST(Renderer, DmabufRendererOffOnlyForNvidiaWhenTheUserHasNotChosen) {
  const RendererCase cases[] = {
      {true, true, false, true, "NVIDIA's driver, compositing on, no choice: turned off"},
      {true, false, false, false, "Mesa or another driver: WebKit's default stays"},
      {true, true, true, false, "the user's own WEBKIT_DISABLE_DMABUF_RENDERER wins, even =0"},
      {false, true, false, false, "no GPU compositing: the renderer is not used"},
      {false, false, false, false, "software rendering, no NVIDIA"},
      {true, false, true, false, "the user's choice is left as it is"},
  };
  // In this table, only the first row, with inputs (true, true, false), turns the renderer off.
  for (const RendererCase& c : cases)
    EXPECT_EQ(
        dmabuf_renderer_off(
            {.composite = c.composite, .nvidia_driver = c.nvidia, .user_chose = c.user_chose}),
        c.off)
        << c.why;
}

}  // namespace
}  // namespace tavren::shell
