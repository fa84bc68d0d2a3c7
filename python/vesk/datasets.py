"""Dataset base classes and related enums."""

import enum
from abc import ABC
from typing import Generic, TypeVar

__all__ = [
    "AbstractDataset",
    "SimpleDataset",
    "BiasDataset",
    "PredictionCache",
    "DatasetSegment",
    "DataBackend",
]

TData = TypeVar("TData")
TTarget = TypeVar("TTarget")


# No abstract members on purpose: back-end subclasses decide what they
# implement and must always be instantiable.
class AbstractDataset(ABC, Generic[TData, TTarget]):
    """Common base of all datasets."""


class SimpleDataset(AbstractDataset[TData, TTarget]):
    """A dataset of features and a target."""


class BiasDataset(AbstractDataset[TData, TTarget]):
    """A dataset with protected attributes for bias measurements."""


class PredictionCache(Generic[TData, TTarget]):
    """Holds predictions computed for a dataset."""


class DatasetSegment(enum.Enum):
    ALL = "all"
    TRAINING = "training"
    VALIDATION = "validation"
    TESTING = "testing"


class DataBackend(enum.Enum):
    PANDAS = "pandas"
    SPARK = "spark"
