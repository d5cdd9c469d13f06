// Least handlers for the message families whose services are not part of this build yet: media
// and clipboard, second screen, camera and audio, computer links. Each answers what a desktop
// without that service answers, so no known type is refused as unsupported. A family's own
// installer replaces its entries when its subsystem lands.
#pragma once

namespace korvanet::server {

void install_family_seams();

}  // namespace korvanet::server
