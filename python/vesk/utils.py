"""Small helpers."""

from typing import Any, Iterable, List, Optional

__all__ = ["ensure_mutual_exclusion"]


def ensure_mutual_exclusion(names: List[Any], others: Iterable[Optional[Iterable[Any]]]) -> None:
    """Remove from ``names``, in place, every name found in any list of ``others``.

    Removing in place (rather than raising on overlap) is the behaviour this
    stand-in chose. ``None`` entries in ``others`` are ignored.
    """
    excluded = set()
    for other in others:
        if other is not None:
            excluded.update(other)
    names[:] = [name for name in names if name not in excluded]
