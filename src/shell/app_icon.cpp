#include "shell/app_config.hpp"

namespace korvanet::shell {

// The program's own icon: a "K" with a dot beside it on a rounded square, drawn for 256 x 256 and
// readable down to 16 x 16.
std::string_view app_icon_svg() {
  return R"svg(
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256" width="256" height="256">
  <defs>
    <linearGradient id="face" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#6366f1"/>
      <stop offset="1" stop-color="#06b6d4"/>
    </linearGradient>
  </defs>
  <rect x="8" y="8" width="240" height="240" rx="56" fill="url(#face)"/>
  <g fill="none" stroke="#ffffff" stroke-width="30" stroke-linecap="round" stroke-linejoin="round">
    <path d="M88 64v128"/>
    <path d="M170 64l-62 64 62 64"/>
  </g>
  <circle cx="196" cy="128" r="17" fill="#ffffff" fill-opacity="0.9"/>
</svg>
)svg";
}

}  // namespace korvanet::shell
