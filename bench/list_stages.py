#!/usr/bin/env python3
# The stages of a list request in a profile of the controller: reads `perf script -F ip,sym`
# output (call chains recorded with --call-graph dwarf) on standard input and prints each
# stage's share of the samples. A sample goes to the stage of the first frame from the leaf up
# that names one; allocator, copy and libpq accessor frames are passed over, so they count for
# their caller. Arguments RATE SECONDS HZ (the requests/s under the profile, its length and
# sampling rate) add each stage's CPU time per request. Run by ve_list.sh with PROFILE=1.
import collections
import re
import sys

STAGES = [
    ("row decoding", [r"ViewReader", r"is_compact", r"model::ve::Model::read", r"read_all<", r"read_machine_columns",
                      r"PgConnection::take", r"Row::get<", r"decode_"]),
    ("JSON writing", [r"page_text", r"JsonWriter", r"write_members", r"write_ve_members", r"record_of", r"serde_write",
                      r"write_page", r"extra_of"]),
    ("query parse + SQL build", [r"PaginationQuery::read", r"extract::query", r"parse_pagination_query", r"filter::fold",
                                 r"Select::build", r"Select::render", r"page_select", r"apply_page",
                                 r"VirtualEnvironmentQuery::read", r"WithTasksParam", r"serde::.*[Qq]uery", r"list_meta",
                                 r"generate_cursor", r"Condition::render"]),
    ("token check", [r"keystone_middleware", r"AuthToken", r"auth_by_role", r"TokenCache"]),
    ("database hand-off", [r"PgConnection", r"\bPQ", r"libpq", r"pooling::", r"db::\(anonymous namespace\)::Handed",
                           r"await_in_place", r"Database::query", r"Database::run"]),
    ("middleware (trace, request id, headers)", [r"quelm_controller::middleware::"]),
    ("HTTP parse + write", [r"Http1Connection", r"quelm_server::", r"beast::http"]),
    ("handler", [r"list_ves"]),
]
PASSED_OVER = re.compile(r"^(PQget|PQnfields|PQntuples|PQfname|operator new|malloc|_int_|cfree|__memmove|__memcpy|free)")
compiled = [(name, [re.compile(p) for p in patterns]) for name, patterns in STAGES]


def stage_of(frames):
    for frame in frames:
        if PASSED_OVER.search(frame):
            continue
        for name, patterns in compiled:
            if any(p.search(frame) for p in patterns):
                return name
    return "scheduler, kernel, other"


counts = collections.Counter()
frames = []
total = 0
for line in sys.stdin:
    if line.strip() and line[0] in " \t":
        parts = line.split(None, 1)
        frames.append(parts[1].strip() if len(parts) > 1 else parts[0])
        continue
    if frames:
        counts[stage_of(frames)] += 1
        total += 1
    frames = []
if frames:
    counts[stage_of(frames)] += 1
    total += 1
per_request = 0.0
if len(sys.argv) == 4:
    rate, seconds, hz = (float(a) for a in sys.argv[1:])
    per_request = 1e6 / (hz * rate * seconds) if rate > 0 else 0.0
for name, n in counts.most_common():
    cost = f"  {n * per_request:6.1f} us/request" if per_request else ""
    print(f"  {100.0 * n / max(total, 1):5.1f}%{cost}  {name}")
print(f"  ({total} samples" + (f", {total * per_request:.1f} us of CPU a request)" if per_request else ")"))
