/*
 * Joins two in-process Reticulum instances by a pipe pair, adding one end to each as an interface.
 */
#include "rns/testing/stacks.h"

#include "rns/interfaces/pipe.h"

namespace rns::testing {

void connect_by_pipe(Reticulum& first, Reticulum& second, const std::string& first_name,
                     const std::string& second_name) {
  // Each end is made on the io_context of the instance it is added to.
  auto [a, b] = PipeInterface::create_pair(first.io_context(), second.io_context(), first_name,
                                           second_name);
  first.add_interface(a);
  second.add_interface(b);
}

}  // namespace rns::testing
