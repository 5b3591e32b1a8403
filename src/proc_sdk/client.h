#pragma once
// The typed client of the process manager: one call per remote method over its own transport
// (request target "/rpc"). Calls on one client may overlap; the service serialises them itself.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "openrpc/transport.h"
#include "proc_sdk/records.h"

namespace zorv::proc_sdk {

using openrpc::Deadline;
using openrpc::OpenRpcResult;

// Inputs are references that must outlive the call: pass named objects.
class ZorvProcRPCAPIClient {
 public:
  explicit ZorvProcRPCAPIClient(std::string socket_path);

  boost::asio::awaitable<OpenRpcResult<LogsInsertOutput>> logs_insert(const LogsInsertInput& input,
                                                                      Deadline deadline = {});
  boost::asio::awaitable<OpenRpcResult<JobListOutput>> job_list(const JobListInput& input,
                                                                Deadline deadline = {});
  boost::asio::awaitable<OpenRpcResult<JobStatusOutput>> job_status(const JobStatusInput& input,
                                                                    Deadline deadline = {});
  boost::asio::awaitable<OpenRpcResult<JobCancelOutput>> job_cancel(const JobCancelInput& input,
                                                                    Deadline deadline = {});

  const openrpc::OpenRpcTransport& transport() const { return transport_; }

 private:
  openrpc::OpenRpcTransport transport_;
};

}  // namespace zorv::proc_sdk
