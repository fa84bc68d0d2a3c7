"""Dataset life-cycle events, recorded instead of persisted."""

import enum
from typing import Any, List, Tuple

__all__ = ["Events", "handle_event", "clear_events", "received"]


class Events(enum.Enum):
    DATASET_CREATED = "dataset_created"
    DATASET_UPDATED = "dataset_updated"
    DATASET_DELETED = "dataset_deleted"


# (event, dataset) in the order they were handled.
received: List[Tuple[Events, Any]] = []


def handle_event(event: Events, dataset: Any) -> None:
    received.append((event, dataset))


def clear_events() -> None:
    # Clear in place so references imported elsewhere stay valid.
    received.clear()
