"""Stand-in pipelines for the persistence tests: exactly what the event handlers read of a pipeline
(`id`, `name`, `state`, `start_date`, `parent_id`, an optional `dataset_loader` and the three metric
getters), firing the events that the real pipelines fire."""
import datetime

from vexo_core.db.events import Events, handle_event
from vexo_core.pipeline import PipelineState

EVENTS = {
    "data": (Events.DATA_PIPELINE_CREATED, Events.DATA_PIPELINE_RUN),
    "identify": (Events.IDENTIFY_PIPELINE_CREATED, Events.IDENTIFY_PIPELINE_RUN),
    "repair": (Events.REPAIR_PIPELINE_CREATED, Events.REPAIR_PIPELINE_RUN),
}


class MetricLists:
    """The three metric lists of a data pipeline's store."""

    def __init__(self):
        self.computed_metrics = []
        self.diff_metrics = []
        self.protected_metrics = []


class StandInPipeline:
    def __init__(self, kind="data", name=None, lists=None, parent=None, dataset_loader=None):
        self.kind = kind
        self.id = None
        self.name = name or {"data": "DataPipeline", "identify": "IdentifyBiasedSegmentPipeline",
                             "repair": "RepairSegmentPipeline"}[kind]
        self.state = PipelineState.IDLE
        self.start_date = None
        self.parent_id = None
        self._parent = parent
        # An identify pipeline reads its data pipeline's lists; a repair pipeline has none.
        self.lists = lists if lists is not None else (parent.lists if parent is not None else MetricLists())
        if dataset_loader is not None:
            self.dataset_loader = dataset_loader
        handle_event(EVENTS[kind][0], self)

    def get_metrics_for_pipeline(self):
        return [] if self.kind == "repair" else self.lists.computed_metrics

    def get_diff_metrics(self):
        return [] if self.kind == "repair" else self.lists.diff_metrics

    def get_protected_metrics(self):
        return [] if self.kind == "repair" else self.lists.protected_metrics

    def run(self, state=PipelineState.COMPLETE, computed=(), diff=(), protected=()):
        """What a run does that the handlers see: its start, a start date, a parent, grown lists, the end state."""
        handle_event(Events.PIPELINE_RUN_STARTED, self)
        self.start_date = datetime.datetime.utcnow()
        if self._parent is not None:
            self.parent_id = self._parent.id
        self.lists.computed_metrics.extend(computed)
        self.lists.diff_metrics.extend(diff)
        self.lists.protected_metrics.extend(protected)
        self.state = state
        handle_event(EVENTS[self.kind][1], self)
