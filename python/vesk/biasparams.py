"""Parameters of bias measurements."""

from dataclasses import dataclass
from typing import Any

__all__ = ["BiasParams"]


@dataclass(kw_only=True)
class BiasParams:
    protected: Any
    privileged: Any
    unprivileged: Any
    positive_outcome_label: Any
    negative_outcome_label: Any
