"""Model interface."""

from abc import ABC, abstractmethod
from typing import Any

__all__ = ["BaseModel"]


class BaseModel(ABC):
    @abstractmethod
    def fit(self, x: Any, y: Any) -> Any:
        ...

    @abstractmethod
    def predict(self, x: Any) -> Any:
        ...
