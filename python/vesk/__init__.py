"""Stand-in for the parent ``vesk`` library.

The real parent package is not available here, so this small pure-Python
replacement provides just the names ``vesk.spark`` uses, so that the Spark
back end can be built and tested. It is not the real library.

It deliberately imports neither pyspark nor pandas: Spark worker processes
import it and must stay cheap to start.
"""

from typing import Any, Callable, List, Optional, Tuple

__all__ = ["register_histogram_handler", "get_histogram_handler", "histogram_handlers"]

# (cls, handler) in registration order, kept so tests can inspect it.
histogram_handlers: List[Tuple[type, Callable[..., Any]]] = []


def register_histogram_handler(cls: type, handler: Callable[..., Any]) -> None:
    """Record ``handler`` as the histogram handler for instances of ``cls``."""
    histogram_handlers.append((cls, handler))


def get_histogram_handler(obj_or_cls: Any) -> Optional[Callable[..., Any]]:
    """Return the handler for an object or class, or None if none applies.

    Frames may be instances of a subclass of the registered class, so the
    closest class in the MRO wins; among equal classes, the latest
    registration wins.
    """
    cls = obj_or_cls if isinstance(obj_or_cls, type) else type(obj_or_cls)
    for klass in cls.__mro__:
        for registered, handler in reversed(histogram_handlers):
            if registered is klass:
                return handler
    # Virtual subclasses (ABC.register) do not show up in the MRO.
    for registered, handler in reversed(histogram_handlers):
        if issubclass(cls, registered):
            return handler
    return None
