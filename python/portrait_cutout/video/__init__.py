"""Video: clips cut out frame by frame, their sound and timing kept."""
