/*
 * Gives each remote method a typed coroutine that forwards to the shared transport under the
 * method's wire name. The transport writes the input with to_json, parses the answer into the
 * output type, and its errors pass through unchanged.
 */
#include "proc_sdk/client.h"

namespace zorv::proc_sdk {

namespace asio = boost::asio;

ZorvProcRPCAPIClient::ZorvProcRPCAPIClient(std::string socket_path)
    : transport_(std::move(socket_path), "/rpc") {}

asio::awaitable<OpenRpcResult<LogsInsertOutput>> ZorvProcRPCAPIClient::logs_insert(
    const LogsInsertInput& input, Deadline deadline) {
  // An asio awaitable starts when awaited, so `input` is read then and not when logs_insert is
  // called.
  co_return co_await transport_.call<LogsInsertOutput>("logs.insert", input, deadline);
}

asio::awaitable<OpenRpcResult<JobListOutput>> ZorvProcRPCAPIClient::job_list(
    const JobListInput& input, Deadline deadline) {
  co_return co_await transport_.call<JobListOutput>("job.list", input, deadline);
}

asio::awaitable<OpenRpcResult<JobStatusOutput>> ZorvProcRPCAPIClient::job_status(
    const JobStatusInput& input, Deadline deadline) {
  co_return co_await transport_.call<JobStatusOutput>("job.status", input, deadline);
}

asio::awaitable<OpenRpcResult<JobCancelOutput>> ZorvProcRPCAPIClient::job_cancel(
    const JobCancelInput& input, Deadline deadline) {
  // The input is the same record as for job.status, so the params are {"id":N}.
  co_return co_await transport_.call<JobCancelOutput>("job.cancel", input, deadline);
}

}  // namespace zorv::proc_sdk
