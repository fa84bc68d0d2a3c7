"""Per-feature data profiles."""

import enum
from dataclasses import dataclass, field
from typing import Any, List, Optional

__all__ = ["DataProfile", "FeatureDataProfile", "FeatureType"]


class FeatureType(enum.Enum):
    Continuous = "continuous"
    Categorical = "categorical"
    Date = "date"
    ID = "id"


@dataclass(kw_only=True)
class FeatureDataProfile:
    feature: str
    condition: Optional[str]
    type: FeatureType
    minimum: Any
    maximum: Any
    distinct_values: Any
    missing_values: Any
    missing_values_percentage: Any


@dataclass
class DataProfile:
    name: str
    hash: str
    feature_profiles: List[FeatureDataProfile] = field(default_factory=list, init=False)

    def add_feature_profile(self, feature_profile: FeatureDataProfile) -> None:
        self.feature_profiles.append(feature_profile)
