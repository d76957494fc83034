// The filter requests of a cursor: 720 (an expression filter from a token stream),
// 740, 750 and 760 (drop, activate and deactivate one, or every one for handle 0).
//
// The tree a client sends is verified against the table's fields as a filter text
// would be (10051 when it does not fit them) before it becomes a filter of the
// server cursor. Filter handles are the twin's own: 32-bit, from 1, never reused.
#include <chrono>

#include "engine/handle/data_table.h"
#include "engine/table/data_file.h"
#include "expr/engine_function.h"
#include "expr/filter_expression.h"
#include "expr/token_stream.h"
#include "remote/remote_request_names.h"
#include "server/server_cursor_handlers.h"
#include "server/server_request_items.h"

namespace kiln {

TFilterTwins::TFilterTwins(TDataCursor& cursor)
    : cursor_(cursor),
      source_(cursor, cursor.Table().IndexFile()),
      list_(source_.FilterCursor(cursor.Table().Engine())) {
  cursor_.SetVisibility(&list_);
}

TFilterTwins::~TFilterTwins() { cursor_.SetVisibility(nullptr); }

std::int32_t TFilterTwins::Add(TFilter* filter) {
  handles_[++last_handle_] = filter;
  return last_handle_;
}

TFilter* TFilterTwins::Find(std::int32_t handle) const {
  auto found = handles_.find(handle);
  return found == handles_.end() ? nullptr : found->second;
}

void TFilterTwins::Forget(std::int32_t handle) {
  if (handle == 0) {
    handles_.clear();
  } else {
    handles_.erase(handle);
  }
}

namespace {

// Servers before this version are sent a zero byte before the cost estimation flag.
constexpr std::int64_t kFilterZeroByteBefore = 41100;

TFilterTwins& FiltersOf(TCursorTwin& twin) {
  if (!twin.filters) twin.filters = std::make_unique<TFilterTwins>(*twin.cursor);
  return *twin.filters;
}

void AddExpressionFilter(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                         TRemoteMessageBuilder& reply) {
  std::int32_t length = Need<std::int32_t>(request);
  std::optional<std::span<const std::uint8_t>> stream = request.ReadValue();
  if (!stream || length < 0 || stream->size() != static_cast<std::size_t>(length)) {
    RefuseRequest(request.Code(), "the token stream does not have the length it announces");
  }
  NeedFlag(request);  // owns tree: the server always owns what it builds
  bool after_expressions = NeedFlag(request);
  if (context.server_version < kFilterZeroByteBefore) NeedFlag(request);
  bool estimate_costs = NeedFlag(request);
  TDataCursor& cursor = *twin.cursor;
  TDataEngine& engine = cursor.Table().Engine();
  std::unique_ptr<TExpToken> tree =
      ReadTokenStream(*stream, static_cast<std::int32_t>(context.server_version), engine);
  TExpressionContext expression;
  expression.engine = &engine;
  expression.error_code = KILN_INVALIDFILTER;
  expression.table_name = cursor.TableName();
  tree = VerifyFilterTree(std::move(tree), expression, cursor.Table().DataFile().Fields(),
                          EngineFunctionLookup(engine));
  TFilterTwins& filters = FiltersOf(twin);
  TFilter* filter = filters.List().AddExpressionFilter(
      std::move(tree), {.estimate_costs = estimate_costs, .after_expressions = after_expressions});
  reply.AddNumber(filters.Add(filter));
  reply.AddNumber<std::uint8_t>(static_cast<std::uint8_t>(filter->Level()));
}

// One filter (or, for handle 0, every filter) dropped, activated or deactivated.
void ChangeFilters(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                   TRemoteMessageBuilder& reply) {
  TRemotePosition position = NeedPosition(request);
  std::int32_t handle = Need<std::int32_t>(request);
  TFilterTwins& filters = FiltersOf(twin);
  TFilter* filter = handle == 0 ? nullptr : filters.Find(handle);
  if (handle != 0 && filter == nullptr) RefuseRequest(request.Code(), "the filter handle names no filter");
  LineUp(twin, position);
  TFilterList& list = filters.List();
  auto started = std::chrono::steady_clock::now();
  switch (request.Code()) {
    case REQUEST_DROPFILTER:
      filter ? list.Remove(filter) : list.RemoveAll();
      filters.Forget(handle);
      break;
    case REQUEST_ACTIVATEFILTER:
      filter ? list.Activate(filter) : list.ActivateAll();
      break;
    default:
      filter ? list.Deactivate(filter) : list.DeactivateAll();
      break;
  }
  // The filters changed what is visible: the cursor stands on the first visible record.
  twin.cursor->First();
  if (request.Code() == REQUEST_ACTIVATEFILTER && context.server_version >= 40600) {
    reply.AddNumber(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  WriteStateOf(reply, *twin.cursor);
}

}  // namespace

bool ServeCursorFilter(TTableRequestContext& context, TCursorTwin& twin, TRemoteMessageReader& request,
                       TRemoteMessageBuilder& reply) {
  switch (request.Code()) {
    case REQUEST_ADDEXPRFILTER:
      AddExpressionFilter(context, twin, request, reply);
      return true;
    case REQUEST_DROPFILTER:
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER:
      ChangeFilters(context, twin, request, reply);
      return true;
    default:
      return false;
  }
}

}  // namespace kiln
