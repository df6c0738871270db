"""The process and its workers: signals caught and kept from the workers (signals, stopping),
how the worker processes start (workerstart), the machine's cores and memory and the pools
planned from them (resources), and the process-level trouble a library brings (signalstack).
It stands below the rest of the package, which asks here (of the package it uses only headers'
silencing of native stderr): the command imports it on its first line, before the libraries
load. A worker's model and its requests are portrait_cutout.worker's, above the API."""
