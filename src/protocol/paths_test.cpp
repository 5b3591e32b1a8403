/*
 * Fills a Config step by step and checks after each step which setting decides the path, so the
 * order of the assignments is part of each test.
 */
#include "protocol/paths.h"

#include <gtest/gtest.h>

namespace zorv::protocol {
namespace {

TEST(Paths, SocketAndDataFoldersFromTheEnvironment) {
  Config c;
  EXPECT_EQ(data_dir(c), "./data");
  // With nothing set the data folder still resolves, but the socket does not, and socket_path must
  // hand on the same message.
  EXPECT_EQ(socket_dir(c).error().message(), "HOME must be set");
  EXPECT_EQ(socket_path(c).error().message(), "HOME must be set");
  c.home = "/h";
  EXPECT_EQ(data_dir(c), "/h/zorv/var/embedder/data");
  EXPECT_EQ(socket_dir(c).value(), "/h/zorv/var/sockets/zorv_embedder");
  EXPECT_EQ(socket_path(c).value(), "/h/zorv/var/sockets/zorv_embedder/rpc.sock");
  // HOME is still set here, so these lines prove that explicit settings win. The relative data
  // folder comes back unchanged.
  c.socket_parent = "/s/";
  c.data_dir = "rel/d";
  EXPECT_EQ(data_dir(c), "rel/d");
  EXPECT_EQ(socket_dir(c).value(), "/s/zorv_embedder");
}

TEST(Paths, ProcessManagerSocketFromVariableOrHome) {
  Config c;
  EXPECT_EQ(proc_socket_path(c), "/tmp/zorv/var/sockets/zorv_proc/rpc.sock");
  c.home = "/home/u";
  EXPECT_EQ(proc_socket_path(c), "/home/u/zorv/var/sockets/zorv_proc/rpc.sock");
  c.proc_socket = "/x/s.sock";
  EXPECT_EQ(proc_socket_path(c), "/x/s.sock");
}

}  // namespace
}  // namespace zorv::protocol
