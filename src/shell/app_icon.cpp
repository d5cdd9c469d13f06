#include "shell/app_config.hpp"

// The mark: a "K" with a dot beside it, on the 256 x 256 grid of the icon.
#define KORVANET_MARK_STROKES      \
  "    <path d=\"M88 64v128\"/>\n" \
  "    <path d=\"M170 64l-62 64 62 64\"/>\n"
#define KORVANET_MARK_DOT "cx=\"196\" cy=\"128\" r=\"17\""
#define KORVANET_FACE_STOPS                             \
  "      <stop offset=\"0\" stop-color=\"#6366f1\"/>\n" \
  "      <stop offset=\"1\" stop-color=\"#06b6d4\"/>\n"

namespace korvanet::shell {

// The program's own icon: the mark in white on a rounded square, drawn for 256 x 256 and readable
// down to 16 x 16.
std::string_view app_icon_svg() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 256 256\" width=\"256\" height=\"256\">\n"
         "  <defs>\n"
         "    <linearGradient id=\"face\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">\n" KORVANET_FACE_STOPS
         "    </linearGradient>\n"
         "  </defs>\n"
         "  <rect x=\"8\" y=\"8\" width=\"240\" height=\"240\" rx=\"56\" fill=\"url(#face)\"/>\n"
         "  <g fill=\"none\" stroke=\"#ffffff\" stroke-width=\"30\" stroke-linecap=\"round\" "
         "stroke-linejoin=\"round\">\n" KORVANET_MARK_STROKES
         "  </g>\n"
         "  <circle " KORVANET_MARK_DOT
         " fill=\"#ffffff\" fill-opacity=\"0.9\"/>\n"
         "</svg>\n";
}

// The mark alone, in the square's colours, on nothing: the square around the mark's extent
// (x 73..213, y 49..207) with a small margin.
std::string_view app_logo_clean_svg() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"53 38 180 180\" width=\"180\" height=\"180\">\n"
         "  <defs>\n"
         "    <linearGradient id=\"face\" gradientUnits=\"userSpaceOnUse\" x1=\"53\" y1=\"38\" x2=\"233\" "
         "y2=\"218\">\n" KORVANET_FACE_STOPS
         "    </linearGradient>\n"
         "  </defs>\n"
         "  <g fill=\"none\" stroke=\"url(#face)\" stroke-width=\"30\" stroke-linecap=\"round\" "
         "stroke-linejoin=\"round\">\n" KORVANET_MARK_STROKES
         "  </g>\n"
         "  <circle " KORVANET_MARK_DOT
         " fill=\"url(#face)\"/>\n"
         "</svg>\n";
}

#undef KORVANET_MARK_STROKES
#undef KORVANET_MARK_DOT
#undef KORVANET_FACE_STOPS

}  // namespace korvanet::shell
