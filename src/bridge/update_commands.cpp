// The page's update check.
#include <boost/asio/awaitable.hpp>

#include "bridge/bodies.hpp"
#include "updates/update_check.hpp"

namespace korvanet::bridge {

void add_update_commands(CommandBodies& bodies) {
  bodies.set("check_for_update", AsyncBody([](CallContext) -> boost::asio::awaitable<Answer> {
               auto checking = updates::check_for_update(std::string(updates::app_version()),
                                                         updates::package_install_kind(), updates::manifest_address());
               auto status = co_await std::move(checking);
               if (!status) co_return fail(status.error());
               co_return updates::to_json(*status);
             }));
}

}  // namespace korvanet::bridge
